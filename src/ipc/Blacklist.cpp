#include "ipc/Blacklist.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <sstream>
#include <string_view>

#include <boost/chrono.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "engine/orvo_php_agent_globals.h"
#include "ipc/BlacklistSegment.h"
#include "support/CaughtException.h"
#include "support/Log.h"
#include "support/ModulePin.h"
#include "support/ThreadSignals.h"

class Blacklist::Section {
public:
  explicit Section(SpinLock &lock) : lock(lock) { lock.acquire(); }
  ~Section() { lock.release(); }
  Section(const Section &) = delete;
  Section &operator=(const Section &) = delete;

private:
  // Declared first: the signals stay blocked until the lock is released.
  AsyncSignalsBlockedScope noJumps;
  SpinLock &lock;
};

// A share of the names, with views into them to look up a caller's C
// string without making a std::string of it.
struct Blacklist::Chunk {
  explicit Chunk(std::vector<std::string> names)
      : storage(std::move(names)), views(storage.size() * 2) {
    for (const std::string &name : storage)
      views.insert(std::string_view(name));
  }
  const std::vector<std::string> storage; // never changes: the views stay valid
  std::unordered_set<std::string_view> views;
};

struct Blacklist::Snapshot {
  explicit Snapshot(std::vector<std::shared_ptr<const Chunk>> parts)
      : chunks(std::move(parts)) {}
  const std::vector<std::shared_ptr<const Chunk>> chunks;
};

Blacklist::Blacklist()
    : names(10), nameBytes(0), current(nullptr), refused(0), readers(0),
      running(false), syncOwner(0) {}

Blacklist::~Blacklist() {
  // deleteBlacklist halts the thread first; this only makes sure that no
  // thread is left running on a destroyed object.
  try {
    haltSync();
  } catch (...) {
  }
  // Nobody looks up any more (the hooks stopped before the object goes).
  delete current.load();
  for (const Snapshot *s : retired)
    delete s;
}

namespace {
// Starts above 0, which callers keep for "never looked up".
std::atomic<uint64_t> gBlacklistGeneration{1};
}  // namespace

void orvoPhpAgentBlacklistChanged(void) {
  gBlacklistGeneration.fetch_add(1, std::memory_order_release);
}

uint64_t orvoPhpAgentBlacklistGeneration(void) {
  return gBlacklistGeneration.load(std::memory_order_acquire);
}

void Blacklist::publish(std::vector<std::string> added) {
  // Everything that may throw comes before the swap, so a failure leaves
  // the published snapshot as it was.
  retired.reserve(retired.size() + 1);
  std::vector<std::shared_ptr<const Chunk>> parts;
  const Snapshot *next = nullptr;
  if (!names.empty()) {
    parts = chunks;
    if (!added.empty())
      parts.push_back(std::make_shared<const Chunk>(std::move(added)));
    while (parts.size() >= 2 && parts[parts.size() - 2]->storage.size() <
                                    2 * parts.back()->storage.size()) {
      std::vector<std::string> merged;
      const Chunk &older = *parts[parts.size() - 2];
      const Chunk &newer = *parts.back();
      merged.reserve(older.storage.size() + newer.storage.size());
      merged.insert(merged.end(), older.storage.begin(), older.storage.end());
      merged.insert(merged.end(), newer.storage.begin(), newer.storage.end());
      parts.pop_back();
      parts.back() = std::make_shared<const Chunk>(std::move(merged));
    }
    next = new Snapshot(parts);
  }
  chunks.swap(parts);
  const Snapshot *previous = current.exchange(next, std::memory_order_seq_cst);
  orvoPhpAgentBlacklistChanged();
  if (previous != nullptr)
    retired.push_back(previous);
  // A reader counts itself in before it loads the pointer, and this load
  // follows the swap (both sequentially consistent): when it sees nobody,
  // every later reader gets the new snapshot, and every earlier one is done.
  if (readers.load(std::memory_order_seq_cst) != 0)
    return;
  for (const Snapshot *s : retired)
    delete s;
  retired.clear();
}

bool Blacklist::hasRoomFor(size_t length) const {
  return names.size() < kMaxBlacklistNames &&
         length <= kMaxBlacklistBytes - nameBytes;
}

void Blacklist::reportRefused(size_t refusedNow) {
  if (refusedNow == 0)
    return;
  const unsigned long before = refused.fetch_add(refusedNow);
  // One line per crossing of a back-off step, however many came at once.
  for (unsigned long count = before + 1; count <= before + refusedNow;
       ++count) {
    if (!loggingBackoff(count))
      continue;
    logWarning(orvoPhpAgentThreadName != nullptr ? orvoPhpAgentThreadName
                                                 : "cmd",
               "function blacklist full (at most %u names, %u bytes): name "
               "refused. Refused count: %lu",
               static_cast<unsigned>(kMaxBlacklistNames),
               static_cast<unsigned>(kMaxBlacklistBytes), count);
    break;
  }
}

bool Blacklist::addFunction(const std::string &name) {
  {
    Section section(spinLock);
    if (names.count(name) != 0)
      return true;
    if (hasRoomFor(name.size())) {
      const auto inserted = names.insert(name);
      nameBytes += name.size();
      try {
        publish(std::vector<std::string>{name});
      } catch (...) {
        names.erase(inserted.first);
        nameBytes -= name.size();
        throw;
      }
      return false;
    }
  }
  // Logged once the set's lock is released: a line may wait for the file.
  reportRefused(1);
  return true;
}

size_t Blacklist::addFunctions(const std::vector<std::string> &batch) {
  size_t refusedNow = 0;
  size_t count = 0;
  {
    Section section(spinLock);
    std::vector<std::unordered_set<std::string>::iterator> added;
    size_t addedBytes = 0;
    try {
      added.reserve(batch.size());
      std::vector<std::string> fresh;
      fresh.reserve(batch.size());
      for (const std::string &name : batch) {
        if (names.count(name) != 0)
          continue;
        if (!hasRoomFor(name.size())) {
          ++refusedNow;
          continue;
        }
        const auto inserted = names.insert(name);
        added.push_back(inserted.first);
        nameBytes += name.size();
        addedBytes += name.size();
        fresh.push_back(name);
      }
      if (!added.empty())
        publish(std::move(fresh));
    } catch (...) {
      for (const auto &at : added)
        names.erase(at);
      nameBytes -= addedBytes;
      throw;
    }
    count = added.size();
  }
  reportRefused(refusedNow);
  return count;
}

bool Blacklist::isBlacklisted(const std::string &name) {
  return contains(name.data(), name.size());
}

bool Blacklist::contains(const char *name, size_t length) const noexcept {
  if (isEmpty())
    return false;
  readers.fetch_add(1, std::memory_order_seq_cst);
  const Snapshot *snapshot = current.load(std::memory_order_seq_cst);
  bool found = false;
  if (snapshot != nullptr) {
    const std::string_view wanted(name, length);
    for (const auto &chunk : snapshot->chunks) {
      if (chunk->views.count(wanted) != 0) {
        found = true;
        break;
      }
    }
  }
  readers.fetch_sub(1, std::memory_order_seq_cst);
  return found;
}

void Blacklist::clear() {
  Section section(spinLock);
  names.clear();
  nameBytes = 0;
  publish({});
}

size_t Blacklist::size() {
  Section section(spinLock);
  return names.size();
}

void Blacklist::getBlacklist(std::vector<std::string> &out) {
  {
    Section section(spinLock);
    out.insert(out.end(), names.begin(), names.end());
  }
  std::sort(out.begin(), out.end());
}

void Blacklist::haltSync() {
  if (!syncThread)
    return;
  if (syncOwner != getpid()) {
    // Inherited over fork from a worker: the thread is not ours and does not
    // exist here. Neither interrupt nor join it; just forget it.
    syncThread.release();
    running.store(false);
    return;
  }
  if (running.load())
    syncThread->interrupt();
  // A thread that ended by itself is joined at once.
  if (syncThread->joinable())
    syncThread->join();
  syncThread.reset();
}

void Blacklist::waitForSync() {
  boost::this_thread::sleep_for(boost::chrono::microseconds(1000000));
}

namespace {

const char *const kCmdLabel = "cmd";

// Deepest nesting the filter payload may have. The payload is one flat
// object; the limit keeps the recursive JSON reader off deep stacks.
constexpr int kMaxFilterNesting = 32;

bool nestingWithin(const std::string &text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit)
        return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

// The record's pointer is cleared by deleteBlacklist on the interpreter's
// thread while the command connection thread may be reading it.
Blacklist *loadBlacklist() {
  return __atomic_load_n(&g.blacklist, __ATOMIC_SEQ_CST);
}
void storeBlacklist(Blacklist *bl) {
  __atomic_store_n(&g.blacklist, bl, __ATOMIC_SEQ_CST);
  orvoPhpAgentBlacklistChanged();
}

Blacklist *getBlacklist() {
  Blacklist *bl = loadBlacklist();
  if (bl == nullptr)
    logError(kCmdLabel, "blacklist ptr is not created");
  return bl;
}

// Module shutdown deletes the blacklist before the command connection
// thread has been told to exit, so that thread may be inside a filter or
// reset command just then. Each command counts itself in before it reads the
// pointer and out when done; deleteBlacklist clears the pointer and then
// waits until nobody is counted in. Either the command sees the cleared
// pointer, or the deletion sees the command (both sides are sequentially
// consistent), so no command can hold the object when it is destroyed.
// A command holds it for at most one bounded segment lock wait.
std::atomic<int> commandUsers(0);

class CommandUse {
public:
  CommandUse() {
    commandUsers.fetch_add(1);
    bl = getBlacklist();
  }
  ~CommandUse() { commandUsers.fetch_sub(1); }
  CommandUse(const CommandUse &) = delete;
  CommandUse &operator=(const CommandUse &) = delete;
  Blacklist *get() const { return bl; }

private:
  Blacklist *bl;
};

void waitForCommandUsers() {
  while (commandUsers.load() != 0) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

// The set must be whole in a forked child: the command connection thread
// may be inserting a name at the moment the interpreter's thread forks, and
// the child would inherit a half-changed set under a lock nobody will
// release. The fork waits for that insert; the child also forgets commands
// that only the parent's threads were running.
Blacklist *heldAcrossFork = nullptr;

void lockBlacklistBeforeFork() {
  heldAcrossFork = loadBlacklist();
  if (heldAcrossFork != nullptr)
    heldAcrossFork->lock();
}

void unlockBlacklistInParent() {
  if (heldAcrossFork != nullptr)
    heldAcrossFork->unlock();
  heldAcrossFork = nullptr;
}

void unlockBlacklistInChild() {
  unlockBlacklistInParent();
  commandUsers.store(0);
}

void installBlacklistForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The handlers must outlive any unload of the module.
    orvoPhpAgentPinModuleCode();
    pthread_atfork(lockBlacklistBeforeFork, unlockBlacklistInParent,
                   unlockBlacklistInChild);
  });
}

template <typename Fn> void reportingErrors(const char *failed, Fn fn) {
  try {
    fn();
  } catch (const std::exception &e) {
    reportCaughtException(kCmdLabel, failed, e);
  } catch (...) {
    reportCaughtUnknown(kCmdLabel, failed);
  }
}

} // namespace

bool parseFilterCommand(const std::string &command, std::string &name) {
  try {
    if (!nestingWithin(command, kMaxFilterNesting))
      return false;
    boost::property_tree::ptree tree;
    std::istringstream in(command);
    boost::property_tree::read_json(in, tree);
    // A child path split at '.' would find "fn" inside nested objects
    // under a dotted key; only the top-level member counts.
    const auto fn = tree.find("fn");
    if (fn == tree.not_found())
      return false;
    // The reader turns {} and [] into an empty value too; neither is a name.
    if (!fn->second.empty() || fn->second.data().empty())
      return false;
    name = fn->second.data();
    return true;
  } catch (...) {
    return false;
  }
}

void handleFilterCommand(Blacklist &bl, const std::string &command) {
  std::string name;
  if (!parseFilterCommand(command, name)) {
    logError(kCmdLabel, "could not parse filter command: %s", command.c_str());
    return;
  }
  if (bl.addFunction(name))
    return;
  try {
    parentProcessBlacklistSync(name);
  } catch (...) {
    // Already reported; the name stays blacklisted in this process.
    logError(kCmdLabel, "Could not insert item into blacklist shared memory");
  }
}

void handleResetCommand(Blacklist &bl) {
  try {
    resetBlacklistSegment(bl);
  } catch (const boost::exception &e) {
    const std::string diag = boost::diagnostic_information(e);
    reportCaughtFailure(
        kCmdLabel,
        "could not reset the blacklist shared memory, blacklist unchanged",
        diag.c_str());
  } catch (const std::exception &e) {
    reportCaughtException(
        kCmdLabel,
        "could not reset the blacklist shared memory, blacklist unchanged", e);
  } catch (...) {
    reportCaughtUnknown(
        kCmdLabel,
        "could not reset the blacklist shared memory, blacklist unchanged");
  }
}

extern "C" {

void initBlacklist(void) {
  reportingErrors("could not create the blacklist", [] {
    installBlacklistForkHandlers();
    Blacklist *fresh = new Blacklist();
    Blacklist *previous = loadBlacklist();
    storeBlacklist(fresh);
    if (previous != nullptr) {
      // A second module start in the same process: the old object may still
      // be in a command's hands.
      waitForCommandUsers();
      delete previous;
    }
  });
}

void deleteBlacklist(void) {
  Blacklist *bl = getBlacklist();
  if (bl == nullptr)
    return;
  storeBlacklist(nullptr);
  waitForCommandUsers();
  reportingErrors("could not stop the blacklist sync thread",
                  [bl] { bl->haltSync(); });
  delete bl;
}

bool isBlacklisted(const char *name) {
  Blacklist *bl = getBlacklist();
  if (bl == nullptr || name == nullptr)
    return false;
  return bl->contains(name, strlen(name));
}

void addBlacklistedFunction(const char *name) {
  Blacklist *bl = getBlacklist();
  if (bl == nullptr || name == nullptr)
    return;
  reportingErrors("could not add a blacklisted function",
                  [&] { bl->addFunction(std::string(name, strlen(name))); });
}

void clearBlacklist(void) {
  Blacklist *bl = getBlacklist();
  if (bl == nullptr)
    return;
  bl->clear();
}

size_t blacklistSize(void) {
  Blacklist *bl = getBlacklist();
  return bl == nullptr ? 0 : bl->size();
}

char **getBlacklist(long *count) {
  Blacklist *bl = loadBlacklist();
  if (bl == nullptr) {
    logError(kCmdLabel, "blacklist ptr is not created");
    return nullptr;
  }
  char **out = nullptr;
  reportingErrors("could not list the blacklist", [&] {
    std::vector<std::string> sorted;
    bl->getBlacklist(sorted);
    char **array = static_cast<char **>(
        malloc(sizeof(char *) * std::max<size_t>(sorted.size(), 1)));
    if (array == nullptr)
      return;
    for (size_t i = 0; i < sorted.size(); ++i) {
      array[i] = static_cast<char *>(malloc(sorted[i].size() + 1));
      if (array[i] == nullptr) {
        while (i > 0)
          free(array[--i]);
        free(array);
        return;
      }
      memcpy(array[i], sorted[i].c_str(), sorted[i].size() + 1);
    }
    if (count != nullptr)
      *count = static_cast<long>(sorted.size());
    out = array;
  });
  return out;
}

void handleFilterCommand(const char *command) {
  CommandUse use;
  if (use.get() == nullptr)
    return;
  reportingErrors("could not handle a filter command", [&] {
    handleFilterCommand(*use.get(),
                        std::string(command != nullptr ? command : ""));
  });
}

void handleResetCommand(void) {
  CommandUse use;
  if (use.get() == nullptr)
    return;
  reportingErrors("could not handle a reset command",
                  [&] { handleResetCommand(*use.get()); });
}

void setBlacklistSharedMemoryName(const char *name) {
  __atomic_store_n(&g.blacklistSegmentName, name, __ATOMIC_SEQ_CST);
}

void waitForBlacklistSync(void) {
  Blacklist *bl = getBlacklist();
  if (bl == nullptr)
    return;
  reportingErrors("could not wait for the blacklist sync",
                  [bl] { bl->waitForSync(); });
}

} // extern "C"
