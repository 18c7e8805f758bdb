/*
 * Follows events from emit to the text sent to the page. EventQueue takes events from several
 * threads and hands them out oldest first in capped batches. An event may carry an EventBacklog,
 * which counts it from push to take and calls hold or resume as the waiting amount crosses its
 * limits. batch_text then joins a batch with the ListenerRegistry into one JSON line for each
 * event that has listeners. The registry also keeps events for names nobody listens to yet, up to
 * a bound.
 */
#include "framework/events/event_queue.hpp"

#include "framework/events/event_backlog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace {

using namespace ombrix::framework;

TEST(EventQueue, BatchesKeepEmitOrderAndRespectTheCap)
{
    EventQueue queue;
    for (int i = 0; i < 10; ++i)
        queue.push("e", std::to_string(i));
    std::vector<std::string> seen;
    std::vector<std::size_t> sizes;
    // Ten events with a cap of 4 leave in batches of 4, 4 and 2; a batch is not padded or delayed
    // when fewer are waiting.
    while (queue.size() > 0) {
        auto const batch = queue.take(4);
        sizes.push_back(batch.size());
        for (auto const& event : batch)
            seen.push_back(event.payload_json);
    }
    EXPECT_THAT(sizes, testing::ElementsAre(4, 4, 2));
    EXPECT_THAT(seen, testing::ElementsAre("0", "1", "2", "3", "4", "5", "6", "7", "8", "9"));
}

TEST(EventQueue, PushReportsOnlyTheFirstEventOfAnEmptyQueue)
{
    EventQueue queue;
    EXPECT_TRUE(queue.push("a", "1"));
    // The first event is still waiting, so this push does not move the queue from empty to
    // non-empty and returns false.
    EXPECT_FALSE(queue.push("a", "2"));
    // Emptying the queue arms the signal again, which is why the next push returns true.
    queue.take(event_batch_cap);
    EXPECT_TRUE(queue.push("a", "3"));
}

TEST(EventQueue, EachThreadsEventsStayInOrderUnderConcurrentEmits)
{
    EventQueue queue;
    constexpr int threads = 4, per_thread = 5000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&queue, t] {
            for (int i = 0; i < per_thread; ++i)
                queue.push(std::to_string(t), std::to_string(i));
        });
    }
    // Holds the next payload number expected from each worker; only the draining thread touches
    // it, so it needs no lock.
    std::vector<int> next(threads, 0);
    std::size_t total = 0;
    bool ordered = true;
    auto drain = [&] {
        auto const batch = queue.take(event_batch_cap);
        EXPECT_LE(batch.size(), event_batch_cap);
        for (auto const& event : batch) {
            // The name carries the worker's number and the payload its own counter, so order is
            // checked within a worker while workers may interleave freely.
            auto& expected = next[std::stoi(event.name)];
            ordered = ordered && std::stoi(event.payload_json) == expected;
            ++expected;
        }
        total += batch.size();
    };
    // Draining starts before the workers are joined, so takes overlap with pushes. The loop ends
    // once 4 * 5000 = 20000 events have come out.
    while (total < std::size_t(threads * per_thread)) {
        drain();
        std::this_thread::yield();
    }
    for (auto& worker : workers)
        worker.join();
    EXPECT_TRUE(ordered);
    // The loop also ends above 20000, so this equality is what catches an event delivered twice.
    EXPECT_EQ(total, std::size_t(threads * per_thread));
}

// The batch's entries: the script hands them over as one JSON string.
TEST(EventBacklog, HoldsPastEitherLimitAndResumesUnderHalfOfBoth)
{
    std::vector<std::string> calls;
    // Both callbacks append to calls, and the checks right after each push or take rely on them
    // having run inside that call. The backlog is shared because each queued event refers to it.
    auto backlog = std::make_shared<EventBacklog>(
        EventBacklog::Limits { .bytes = 100, .events = 4 }, [&] { calls.push_back("hold"); }, [&] { calls.push_back("resume"); });
    EventQueue queue;
    for (int i = 0; i < 4; ++i)
        queue.push("e", "1", backlog); // 2 bytes each
    // Four events are exactly the limit; only going past it holds.
    EXPECT_TRUE(calls.empty());
    // The fifth event exceeds the count of 4 while the bytes, 10 of 100, are still far below their
    // limit.
    queue.push("e", "1", backlog);
    EXPECT_THAT(calls, testing::ElementsAre("hold"));
    queue.push("e", std::string(200, 'x'), backlog);
    EXPECT_THAT(calls, testing::ElementsAre("hold")) << "one hold until it is resumed";

    // Taken oldest first: three events are left, more than half of the count.
    queue.take(3);
    EXPECT_THAT(calls, testing::ElementsAre("hold"));
    // Two left, but the large one is still more than half of the bytes.
    queue.take(1);
    EXPECT_THAT(calls, testing::ElementsAre("hold"));
    // Nothing counted is left after this, so both the count and the bytes are under half and the
    // single resume follows.
    queue.take(2);
    EXPECT_THAT(calls, testing::ElementsAre("hold", "resume"));
    EXPECT_FALSE(backlog->holding());

    // Bytes alone hold too; an event without a backlog counts nowhere.
    queue.push("e", std::string(200, 'x'));
    EXPECT_THAT(calls, testing::ElementsAre("hold", "resume"));
    // One event of over 200 bytes passes the 100-byte limit by itself, with the count at 1 of 4.
    queue.push("e", std::string(200, 'x'), backlog);
    EXPECT_THAT(calls, testing::ElementsAre("hold", "resume", "hold"));
    queue.take(event_batch_cap);
    EXPECT_THAT(calls, testing::ElementsAre("hold", "resume", "hold", "resume"));
}

// The events of a batch text, one JSON text a line.
nlohmann::json entries_of(std::string const& text)
{
    // An empty text gives an empty array. A line that is not complete JSON makes parse throw and
    // fails the test, so an event spread over two lines cannot go unnoticed.
    auto entries = nlohmann::json::array();
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        entries.push_back(nlohmann::json::parse(line));
    return entries;
}

TEST(EventBatch, OneTextCarriesEachEventOnceWithEveryListenerInOrder)
{
    ListenerRegistry listeners;
    // The returned id is compared later in place of a fixed number, so the test does not depend on
    // how ids are chosen.
    auto const first = listeners.listen("progress", 11);
    auto const second = listeners.listen("progress", 12);
    listeners.listen("other", 13);
    std::vector<QueuedEvent> const batch {
        { "progress", R"({"n":1})" },
        { "unheard", "2" },
        { "progress", "" },
    };
    // An entry is the name, the payload, then a handler number and listener id for each listener
    // in the order they were added. "unheard" has no listener and leaves no entry, and an empty
    // payload becomes null.
    auto const expected = nlohmann::json::array({
        { "progress", { { "n", 1 } }, 11, first, 12, second },
        { "progress", nullptr, 11, first, 12, second },
    });
    EXPECT_EQ(entries_of(batch_text(batch, listeners)), expected);
}

TEST(EventBatch, NothingToSendWithoutListenersAndAfterUnlisten)
{
    ListenerRegistry listeners;
    std::vector<QueuedEvent> const batch { { "tick", "1" } };
    EXPECT_EQ(batch_text(batch, listeners), "");
    auto const id = listeners.listen("tick", 5);
    EXPECT_NE(batch_text(batch, listeners), "");
    // An id that was not given out for this name must leave the real listener in place.
    listeners.unlisten("tick", id + 1);
    EXPECT_NE(batch_text(batch, listeners), "");
    listeners.unlisten("tick", id);
    EXPECT_EQ(batch_text(batch, listeners), "");
}

TEST(EventBatch, NamesAndPayloadsComeBackAsTheyWere)
{
    ListenerRegistry listeners;
    // Pasted unescaped into a script, this name would close the string, the array and the call
    // around it.
    std::string const hostile = "\"]);alert(1);//";
    listeners.listen(hostile, 1);
    // The nested braces build an object with the single member "line". Its value mixes quotes, a
    // backslash, a tab, U+2028 and a control character, which need different treatment when
    // written as JSON.
    auto const payload = nlohmann::json { { "line", "a \"quoted\" \\ back\tslash \u2028 \u00e9 \u0001 \"]);alert(1);//" } };
    // A payload written over several lines still makes one line of the batch.
    auto const entries = entries_of(batch_text(std::vector<QueuedEvent> { { hostile, payload.dump() }, { hostile, payload.dump(2) } }, listeners));
    ASSERT_EQ(entries.size(), 2u);
    for (auto const& entry : entries) {
        EXPECT_EQ(entry[0], hostile);
        EXPECT_EQ(entry[1], payload);
    }
}

}

namespace {

// Events held for a page that does not listen yet: past the bound the later ones go, so
// the first (a sign-in callback, say) is still there when the page listens.
TEST(ListenerRegistry, PastTheHeldBoundALaterEventIsDropped)
{
    ListenerRegistry listeners;
    // The <= makes this max_held + 1 events, numbered from 0, one more than the bound.
    for (std::size_t i = 0; i <= ListenerRegistry::max_held; ++i)
        listeners.hold("single-instance", std::to_string(i));
    auto const held = listeners.take_held("single-instance");
    ASSERT_EQ(held.size(), ListenerRegistry::max_held);
    EXPECT_EQ(held.front(), "0");
    // The last one kept is max_held - 1, so the event numbered max_held was the one dropped, and
    // the rest stayed in order.
    EXPECT_EQ(held.back(), std::to_string(ListenerRegistry::max_held - 1));
}

}

