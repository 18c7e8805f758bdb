#pragma once
// A process-wide set of keys (row keys, model ids, file paths) behind one mutex, held for a
// single test, insertion or removal, and a claim that holds one key for its lifetime.

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace ombrix::commands {

class KeySet {
public:
    bool contains(std::string_view key) const;
    // False when the key was there already.
    bool insert(std::string_view key);
    void erase(std::string_view key);

private:
    mutable std::mutex m_mutex;
    std::set<std::string, std::less<>> m_keys;
};

// Inserts the key when it is free and erases it again on destruction; held() says which.
class KeyClaim {
public:
    KeyClaim(KeySet& set, std::string key);
    KeyClaim(KeyClaim const&) = delete;
    KeyClaim& operator=(KeyClaim const&) = delete;
    ~KeyClaim();

    bool held() const { return m_held; }

private:
    KeySet& m_set;
    std::string m_key;
    bool m_held;
};

}
