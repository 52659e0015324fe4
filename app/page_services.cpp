// The page services' door: one table of their operations, the checks every
// call passes first, and the end of a document.
#include "app/page_services.hpp"

#include <utility>

#include "frontend/call_args.hpp"
#include "frontend/grants.hpp"

namespace lumo::app {

using nlohmann::json;

PageServices::PageServices(ServiceEnvironment environment, platform::MenuHost& menus, platform::TrayHost& tray)
    : environment_(std::move(environment)),
      images_(resources_, environment_),
      menus_(resources_, images_, environment_, menus, [this] { flush(); }),
      trays_(resources_, images_, menus_, environment_, tray) {
  (void)table();  // built now: a name taken twice stops the start, not a later call
}

PageServices::~PageServices() = default;

template <class Service>
void PageServices::add_service(Operations& t, Service PageServices::*service) {
  const auto& own = Service::operations();
  for (const auto& name : own.names())
    t.add(name, [handler = *own.find(name), service](PageServices& s, const ServiceCall& c) {
      return handler(s.*service, c);
    });
}

const PageServices::Operations& PageServices::table() {
  static const Operations built = [] {
    Operations t;
    t.add("resources.close", &PageServices::close_resource);
    add_service(t, &PageServices::images_);
    add_service(t, &PageServices::menus_);
    add_service(t, &PageServices::trays_);
    return t;
  }();
  return built;
}

const std::vector<std::string>& PageServices::operations() {
  static const std::vector<std::string> names = table().names();
  return names;
}

bool PageServices::handles(std::string_view op) { return table().find(op) != nullptr; }

void PageServices::call(const DocumentKey& caller, const std::string& window, const std::string& op, json args,
                        Answer answer) {
  // Resources need an owner the engine vouches for: the page's bridge sends
  // its channel with these calls. A document that has ended makes nothing.
  if (caller.document == 0) return answer(fail("the calling page has no event channel open (argument `channel`)"));
  if (resources_.ended(caller.document)) return answer(fail("the calling page is gone"));
  const auto* handler = table().find(op);
  if (!handler) return answer(fail(frontend::not_found_text(op)));
  const ServiceCall c{caller, window, args, &answer};
  auto result = (*handler)(*this, c);
  flush();
  if (!c.deferred) answer(std::move(result));
}

Result<json> PageServices::call(const DocumentKey& caller, const std::string& window, const std::string& op,
                                const json& args) {
  if (caller.document == 0) return fail("the calling page has no event channel open (argument `channel`)");
  if (resources_.ended(caller.document)) return fail("the calling page is gone");
  const auto* handler = table().find(op);
  if (!handler) return fail(frontend::not_found_text(op));
  json own = args;
  auto result = (*handler)(*this, ServiceCall{caller, window, own});
  flush();
  return result;
}

Result<json> PageServices::close_resource(const ServiceCall& c) {
  const auto rid = frontend::call_args::whole_of(c.args, "rid");
  if (!rid) return fail("missing argument `rid` (a resource id)");
  if (auto held = resources_.held(c.caller, *rid); !held) return fail(held.error());
  resources_.close(*rid);
  return json(nullptr);
}

void PageServices::flush() {
  menus_.flush();
  trays_.flush();
}

void PageServices::document_gone(std::uint64_t document) {
  // Remembered for a while: calls and jobs already on their way make nothing.
  resources_.document_gone(document);
  auto dropped = images_.drop_jobs(document);
  flush();
  for (auto& answer : dropped) answer(fail("the calling page is gone"));
}

}  // namespace lumo::app
