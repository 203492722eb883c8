// arkreply - open reply files handed over by name (see arkreply.h).
#include "agents/arkreply.h"

#include <unistd.h>

#include <deque>
#include <string>
#include <utility>

namespace {

// Oldest first; few entries, so a linear search is the fastest look-up.
std::deque<std::pair<std::string, int>> kept;

auto find(const char* name) {
    auto entry = kept.begin();
    while (entry != kept.end() && entry->first != name)
        ++entry;
    return entry;
}

}  // namespace

void keep_reply_file(const char* name, int fd) {
    if (fd < 0 || !name || !*name) return;
    drop_reply_file(name);
    if (kept.size() >= REPLY_FILES_KEPT) {
        close(kept.front().second);
        kept.pop_front();
    }
    kept.emplace_back(name, fd);
}

int take_reply_file(const char* name) {
    if (!name) return -1;
    auto entry = find(name);
    if (entry == kept.end()) return -1;
    int fd = entry->second;
    kept.erase(entry);
    return fd;
}

void drop_reply_file(const char* name) {
    int fd = take_reply_file(name);
    if (fd >= 0) close(fd);
}

void drop_reply_files() {
    for (auto& entry : kept)
        close(entry.second);
    kept.clear();
}
