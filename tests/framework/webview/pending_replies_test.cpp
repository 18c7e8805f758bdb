#include "framework/webview/pending_replies.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace ombrix::framework {
namespace {

// What the page was told, and whether what the answer held has been let go.
struct Page {
    std::vector<std::string> answers;
    std::shared_ptr<int> held = std::make_shared<int>(0);

    PendingReplies::Answer answer()
    {
        return [this, held = held](bool ok, std::string const& payload) { answers.push_back((ok ? "ok " : "error ") + payload); };
    }
    bool released() const { return held.use_count() == 1; }
};

// A main loop that runs what is posted only when told to.
struct Loop {
    std::mutex mutex;
    std::vector<std::function<void()>> posted;

    PendingReplies::Post post()
    {
        return [this](std::function<void()> fn) {
            std::lock_guard lock(mutex);
            posted.push_back(std::move(fn));
        };
    }
    void run()
    {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            now.swap(posted);
        }
        for (auto& fn : now)
            fn();
    }
};

void answer_from_worker(Reply reply, std::string text)
{
    std::thread([reply = std::move(reply), text = std::move(text)]() mutable { reply.resolve_json_text(text); }).join();
}

TEST(PendingReplies, AnswersOnTheOwnersThreadOnce)
{
    Loop loop;
    Page page;
    auto table = PendingReplies::create(loop.post());

    auto here = table->add(page.answer());
    here.resolve_json_text("1");
    EXPECT_THAT(page.answers, testing::ElementsAre("ok 1"));

    auto there = table->add(page.answer());
    answer_from_worker(std::move(there), "2");
    EXPECT_EQ(page.answers.size(), 1u) << "a worker's answer waits for the owner's loop";
    loop.run();
    EXPECT_THAT(page.answers, testing::ElementsAre("ok 1", "ok 2"));

    {
        auto dropped = table->add(page.answer());
    }
    EXPECT_EQ(page.answers.back(), "error request dropped without an answer");
    EXPECT_EQ(table->open_count(), 0u);
    EXPECT_TRUE(page.released());
}

// The main loop has ended (the window closed) while jobs still run: every open request is
// answered and released when the view goes, and a job that finishes later changes nothing.
TEST(PendingReplies, ClosingAnswersWhatIsOpenAndDropsLateAnswers)
{
    Loop loop;
    Page page;
    auto table = PendingReplies::create(loop.post());
    auto late_here = table->add(page.answer());
    auto late_there = table->add(page.answer());
    EXPECT_FALSE(page.released());

    table->close();
    EXPECT_THAT(page.answers, testing::ElementsAre("error request dropped without an answer", "error request dropped without an answer"));
    EXPECT_TRUE(page.released());

    late_here.resolve_json_text("1");
    answer_from_worker(std::move(late_there), "2");
    table.reset();
    loop.run();
    EXPECT_EQ(page.answers.size(), 2u);

    auto after = PendingReplies::create(loop.post());
    after->close();
    auto refused = after->add(page.answer());
    EXPECT_EQ(page.answers.size(), 3u) << "a request after closing is refused at once";
}

}
}
