#pragma once
// The page's requests that wait for an answer. Owned by the view on the UI thread; a job may
// answer from any thread, also after the view has gone, when its answer is dropped.

#include "framework/ipc/invoke.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace ombrix::framework {

class PendingReplies : public std::enable_shared_from_this<PendingReplies> {
public:
    // Gives the page its answer; holds whatever the answer needs (released with it).
    using Answer = std::move_only_function<void(bool ok, std::string const& payload)>;
    // Runs a function on the owner's thread later.
    using Post = std::function<void(std::function<void()>)>;

    // Created on the owner's thread, which is the only one that gives answers.
    static std::shared_ptr<PendingReplies> create(Post post);

    PendingReplies(PendingReplies const&) = delete;
    PendingReplies& operator=(PendingReplies const&) = delete;

    // A Reply for one request. Answered on the owner's thread it answers at once, from any
    // other thread through post.
    Reply add(Answer answer);

    // Every open request is refused with "request dropped without an answer" and released;
    // answers that arrive later are dropped. Called when the view goes.
    void close();

    std::size_t open_count() const { return m_open.size(); }

private:
    explicit PendingReplies(Post post);
    void finish(std::uint64_t id, bool ok, std::string const& payload);

    Post m_post;
    std::thread::id m_owner = std::this_thread::get_id();
    std::map<std::uint64_t, Answer> m_open;
    std::uint64_t m_next_id = 1;
    bool m_closed = false;
};

}
