/*
 * Keeps each request of the page under a number until it is answered or the table closes. The
 * Reply that add returns reaches finish directly on the owner's thread and through post from any
 * other. Only the owner's thread touches the map, so there is no lock.
 */
#include "framework/webview/pending_replies.hpp"

namespace ombrix::framework {

std::shared_ptr<PendingReplies> PendingReplies::create(Post post)
{
    return std::shared_ptr<PendingReplies>(new PendingReplies(std::move(post)));
}

PendingReplies::PendingReplies(Post post)
    : m_post(std::move(post))
{
}

Reply PendingReplies::add(Answer answer)
{
    auto const id = m_next_id++;
    if (m_closed) {
        answer(false, "request dropped without an answer");
        return Reply([](bool, std::string) { });
    }
    m_open.emplace(id, std::move(answer));
    // The reply may outlive this table; it holds it weakly and finds its entry by number.
    return Reply([weak = weak_from_this(), owner = m_owner, post = m_post, id](bool ok, std::string payload) {
        if (std::this_thread::get_id() == owner) {
            if (auto table = weak.lock())
                table->finish(id, ok, payload);
            return;
        }
        post([weak, id, ok, payload = std::move(payload)] {
            if (auto table = weak.lock())
                table->finish(id, ok, payload);
        });
    });
}

void PendingReplies::finish(std::uint64_t id, bool ok, std::string const& payload)
{
    auto const found = m_open.find(id);
    if (found == m_open.end())
        return;
    // Taken out before the call, so that a second reply finds nothing and the answer may itself
    // add or close.
    auto answer = std::move(found->second);
    m_open.erase(found);
    answer(ok, payload);
}

void PendingReplies::close()
{
    m_closed = true;
    // Moved to a local, so that an answer calling back into the table does not change the map
    // being walked.
    auto open = std::move(m_open);
    m_open.clear();
    for (auto& [id, answer] : open)
        answer(false, "request dropped without an answer");
}

}
