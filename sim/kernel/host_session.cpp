#include "host_session.hpp"

#include <cstdio>

namespace sim {

HostSession::HostSession(Database &db) : db_(db), kernel_(db), baseline_(host_heap().report()) {
  kernel_.trace().recording = false;
  host_heap().session_started();
}

HostSession::~HostSession() {
  if (module_)
    stop();
  host_heap().session_ended();
}

bool HostSession::start(const std::string &module_path, std::string &error) {
  module_ = LoadedModule::load(module_path, error);
  if (!module_)
    return false;
  const int answer = module_->descriptor().init_entry();
  if (answer != PLUGIN_KEEP) {
    error = module_path + ": init declined to stay loaded (answer " + std::to_string(answer) + ")";
    module_.reset();
    return false;
  }
  return true;
}

void HostSession::move(ea_t ea) {
  kernel_.cursor = ea;
  {
    // The module makes and frees its blocks and charts on this thread alone:
    // the heap's module side is taken once for the whole event. The event
    // waits only for decoding threads, which make and free host blocks only.
    Heap::ModuleScope held(host_heap());
    kernel_.raise(HT_VIEW, EV_CURSOR_MOVED);
  }
  // Nothing here reads them: a long survey must not keep every one.
  kernel_.trace().clear();
  kernel_.redraws.clear();
}

std::vector<std::pair<ea_t, bgcolor_t>> HostSession::painted() const {
  return db_.colored();
}

std::set<ea_t> HostSession::painted_addresses() const {
  std::set<ea_t> all;
  for (const auto &entry : db_.colored())
    all.insert(all.end(), entry.first);
  return all;
}

std::vector<std::string> HostSession::take_messages() {
  std::vector<std::string> taken;
  taken.swap(kernel_.messages);
  return taken;
}

std::string HostSession::stop() {
  bool unloaded = true;
  if (module_) {
    module_->descriptor().term_entry();
    unloaded = module_->unload();
    module_.reset();
  }
  leftover_ = leftover_since(baseline_);
  leftover_.unloaded = unloaded;
  clean_ = is_clean(leftover_);
  return heap_text(leftover_);
}

HostSession::Leftover HostSession::leftover_since(const HeapReport &baseline) {
  const HeapReport now = host_heap().report();
  Leftover left;
  left.blocks = now.live_module.blocks - baseline.live_module.blocks;
  left.bytes = now.live_module.bytes - baseline.live_module.bytes;
  left.double_frees = now.double_frees - baseline.double_frees;
  left.foreign_frees = now.foreign_frees - baseline.foreign_frees;
  return left;
}

std::string HostSession::heap_text(const Leftover &left) {
  // No printf length modifiers: the Windows runtime's printf may lack %zu.
  return "heap after unload: module blocks left " + std::to_string(left.blocks) + " (" +
         std::to_string(left.bytes) + " bytes), double frees " + std::to_string(left.double_frees) +
         ", foreign frees " + std::to_string(left.foreign_frees);
}

bool HostSession::is_clean(const Leftover &left) {
  return left.unloaded && left.blocks == 0 && left.double_frees == 0 && left.foreign_frees == 0;
}

std::string HostSession::leftover_json(const Leftover &left) {
  return "{\"module_blocks_left\": " + std::to_string(left.blocks) +
         ", \"module_bytes_left\": " + std::to_string(left.bytes) +
         ", \"double_frees\": " + std::to_string(left.double_frees) +
         ", \"foreign_frees\": " + std::to_string(left.foreign_frees) + "}";
}

}  // namespace sim
