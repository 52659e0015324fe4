#pragma once
// Page operations by name. Each service fills a table once, at start-up, and
// the dispatcher finds a call's handler by its name.
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace lumo::app {

template <class... Args>
class CallTable {
 public:
  using Handler = std::function<Result<nlohmann::json>(Args...)>;

  // A name taken twice, or a name inside a namespace handed on whole, would
  // leave one handler that no call reaches: a fault of the program, thrown
  // while the table is built so the first run shows it.
  CallTable& add(std::string name, Handler handler) {
    if (!handler) throw std::logic_error("no handler for the operation " + name);
    if (find_namespace(name)) throw std::logic_error("the operation " + name + " is in a namespace handed on whole");
    if (!names_.emplace(name, std::move(handler)).second)
      throw std::logic_error("the operation " + name + " is registered twice");
    return *this;
  }

  // Every "<space>.<anything>" goes to one handler (a service that keeps its
  // own table of them).
  CallTable& add_namespace(std::string space, Handler handler) {
    if (!handler) throw std::logic_error("no handler for the namespace " + space);
    if (space.empty() || space.find('.') != std::string::npos)
      throw std::logic_error("`" + space + "` is not a namespace");
    const auto inside = names_.lower_bound(space + ".");
    if (inside != names_.end() && std::string_view(inside->first).starts_with(space + "."))
      throw std::logic_error("the namespace " + space + " holds the operation " + inside->first);
    if (spaces_.contains(space)) throw std::logic_error("the namespace " + space + " is registered twice");
    spaces_.emplace(std::move(space), std::move(handler));
    return *this;
  }

  // The name's own handler, else its namespace's; nullptr for neither.
  // Builds nothing: names are compared as views.
  const Handler* find(std::string_view name) const {
    if (const auto it = names_.find(name); it != names_.end()) return &it->second;
    return find_namespace(name);
  }

  // The operations added by name, in order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    out.reserve(names_.size());
    for (const auto& entry : names_) out.push_back(entry.first);
    return out;
  }

 private:
  const Handler* find_namespace(std::string_view name) const {
    const auto dot = name.find('.');
    if (dot == std::string_view::npos) return nullptr;
    const auto it = spaces_.find(name.substr(0, dot));
    return it == spaces_.end() ? nullptr : &it->second;
  }

  std::map<std::string, Handler, std::less<>> names_, spaces_;
};

}  // namespace lumo::app
