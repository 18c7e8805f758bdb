/*
 * Each operation takes the lock once, so testing and adding a key is one step: of two threads
 * inserting the same key, one gets true.
 */
#include "src/commands/key_set.hpp"

namespace ombrix::commands {

bool KeySet::contains(std::string_view key) const
{
    std::lock_guard lock(m_mutex);
    return m_keys.contains(key);
}

bool KeySet::insert(std::string_view key)
{
    std::lock_guard lock(m_mutex);
    return m_keys.emplace(key).second;
}

void KeySet::erase(std::string_view key)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_keys.find(key); it != m_keys.end())
        m_keys.erase(it);
}

// Members initialise in declaration order, so m_held must stay last: it uses m_set and m_key.
KeyClaim::KeyClaim(KeySet& set, std::string key)
    : m_set(set)
    , m_key(std::move(key))
    , m_held(m_set.insert(m_key))
{
}

KeyClaim::~KeyClaim()
{
    if (m_held)
        m_set.erase(m_key);
}

}
