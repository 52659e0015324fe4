#pragma once
// The page services (images, menus, tray icons) behind one door: their
// operations by name, one resource registry under them, and the end of a
// document. Every resource belongs to the document that made it: only that
// document can use or close it, and it goes when the document does.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/call_table.hpp"
#include "app/services/image_service.hpp"
#include "app/services/menu_service.hpp"
#include "app/services/resource_registry.hpp"
#include "app/services/service_call.hpp"
#include "app/services/tray_service.hpp"
#include "platform/desktop/menus.hpp"
#include "platform/desktop/tray.hpp"

namespace lumo::app {

class PageServices {
 public:
  PageServices(ServiceEnvironment environment, platform::MenuHost& menus, platform::TrayHost& tray);
  ~PageServices();

  // Its operations: menu.*, tray.*, image.* and resources.close, by name.
  static const std::vector<std::string>& operations();
  static bool handles(std::string_view operation);
  // UI thread. `window` is the label of the caller's window. `answer` runs
  // once, on the UI thread: at once, or after image work done off it.
  using Answer = ServiceAnswer;
  void call(const DocumentKey& caller, const std::string& window, const std::string& operation, nlohmann::json args,
            Answer answer);
  // The same answered in the call, its image work done in it too (tests, the fuzzer).
  Result<nlohmann::json> call(const DocumentKey& caller, const std::string& window, const std::string& operation,
                              const nlohmann::json& args);

  // UI thread: the document is gone (navigated, reloaded, removed, or its
  // window closed).
  void document_gone(std::uint64_t document);

  std::size_t resource_count() const { return resources_.count(); }
  // Pixel bytes charged to a document, a view, the shell (tests).
  std::size_t image_bytes_of_document(std::uint64_t document) const {
    return resources_.image_bytes_of_document(document);
  }
  std::size_t image_bytes_of_view(std::uint64_t view) const { return resources_.image_bytes_of_view(view); }
  std::size_t image_bytes() const { return resources_.image_bytes(); }
  // Image jobs waiting or running (tests).
  std::size_t image_jobs() const { return images_.jobs(); }

 private:
  using Operations = CallTable<PageServices&, const ServiceCall&>;
  static const Operations& table();
  // Hands every operation of a service's own table on to that service.
  template <class Service>
  static void add_service(Operations& t, Service PageServices::*service);

  Result<nlohmann::json> close_resource(const ServiceCall& c);
  // Draws again what the last call or choice changed: menus, then tray icons.
  void flush();

  ServiceEnvironment environment_;
  ResourceRegistry resources_;
  ImageService images_;
  MenuService menus_;
  TrayService trays_;
};

}  // namespace lumo::app
