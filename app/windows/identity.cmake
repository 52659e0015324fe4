# orkano-lumo.exe on Windows: a GUI-subsystem program (no console window) with
# its version block, icon group and common-controls manifest.
set(LUMO_ICON_FILE ${PROJECT_SOURCE_DIR}/icons/icon.ico)
set(LUMO_MANIFEST_FILE ${CMAKE_CURRENT_LIST_DIR}/orkano-lumo.exe.manifest)
configure_file(${CMAKE_CURRENT_LIST_DIR}/resources.rc.in ${CMAKE_CURRENT_BINARY_DIR}/resources.rc @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/resources.rc PROPERTIES
  OBJECT_DEPENDS "${LUMO_ICON_FILE};${LUMO_MANIFEST_FILE}")
target_sources(orkano-lumo PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/resources.rc)
target_link_options(orkano-lumo PRIVATE -mwindows)
