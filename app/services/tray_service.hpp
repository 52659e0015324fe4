#pragma once
// The tray service: tray icons a page shows, with their image, menu,
// tooltip and title, and the clicks on them, reported to the page.
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "app/services/image_service.hpp"
#include "app/services/menu_service.hpp"
#include "app/services/resource_registry.hpp"
#include "app/services/service_call.hpp"
#include "platform/desktop/tray.hpp"

namespace lumo::app {

class TrayService : public MenuWatcher {
 public:
  TrayService(ResourceRegistry& resources, IconSource& icons, MenuSource& menus, const ServiceEnvironment& env,
              platform::TrayHost& tray);
  ~TrayService();

  // tray.*
  static const ServiceOperations<TrayService>& operations();

  void menu_changed(std::uint64_t menu) override;
  void menu_closed(std::uint64_t menu) override;

  // Draws again only the tray icons that changed.
  void flush();

 private:
  struct TrayRes {
    std::string id;
    platform::TrayState state;
    std::optional<std::uint64_t> menu;
    std::string temp_dir;
  };
  using Call = ServiceCall;
  static void add_operations(ServiceOperations<TrayService>& t);

  void close_tray(std::uint64_t rid);
  std::optional<std::uint64_t> tray_by_id(const DocumentKey& caller, const std::string& id) const;
  // Reads one setting into a tray icon, as tray.new and the setters take it.
  Result<void> set_tray(const Call& c, TrayRes& t, const std::string& what);
  Result<nlohmann::json> tray_new(const Call& c);
  void touch_tray(std::uint64_t rid) { dirty_trays_.insert(rid); }

  ResourceRegistry& resources_;
  IconSource& icons_;
  MenuSource& menus_;
  const ServiceEnvironment& env_;
  platform::TrayHost& tray_;
  std::map<std::uint64_t, TrayRes> trays_;
  std::set<std::uint64_t> dirty_trays_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumo::app
