// The registry of the areas' state records: one record per type, registered once at start-up in a fixed order
// and kept until the process ends. Commands reach their record through the table that captured it; the
// registry answers look-ups by type (and by name, for the records of areas not built yet, which are registered
// as empty placeholders under their names).
//
// Threads: filled on the main thread before any command can arrive; read-only (and so safe from any thread)
// afterwards.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace q7 {

class StateRegistry {
 public:
  /// Registers `record` under `name`. A second record of the same type or name is a programming error
  /// (std::logic_error).
  template <class T>
  std::shared_ptr<T> add(std::string name, std::shared_ptr<T> record) {
    insert(std::move(name), std::type_index(typeid(T)), record);
    return record;
  }
  /// Registers an empty record for an area that is not built yet.
  void add_placeholder(std::string name) { insert(std::move(name), std::type_index(typeid(void)), nullptr); }

  /// The record of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> find() const {
    for (const auto& entry : entries_) {
      if (entry.type == std::type_index(typeid(T))) return std::static_pointer_cast<T>(entry.record);
    }
    return nullptr;
  }
  /// True when a record (placeholders included) was registered under `name`.
  bool has(std::string_view name) const {
    for (const auto& entry : entries_) {
      if (entry.name == name) return true;
    }
    return false;
  }
  /// The names in registration order.
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& entry : entries_) names.push_back(entry.name);
    return names;
  }

 private:
  struct Entry {
    std::string name;
    std::type_index type;
    std::shared_ptr<void> record;
  };
  void insert(std::string name, std::type_index type, std::shared_ptr<void> record) {
    for (const auto& entry : entries_) {
      if (entry.name == name || (type != std::type_index(typeid(void)) && entry.type == type)) {
        throw std::logic_error("state record registered twice: " + name);
      }
    }
    entries_.push_back(Entry{std::move(name), type, std::move(record)});
  }

  std::vector<Entry> entries_;
};

/// The error a command gets when a record it reads was never registered.
inline std::string state_not_registered(std::string_view record, std::string_view command) {
  return "state `" + std::string(record) + "` for command `" + std::string(command) + "` was never registered";
}

}  // namespace q7
