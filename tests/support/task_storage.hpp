#pragma once
// What the task and favourite tests share: a published pool on a real database file, a
// handle that records what the runner emits, and calls through the shipped command table
// with it.

#include "framework/app/app_handle_impl.hpp"
#include "framework/runtime/runtime.hpp"
#include "platform/time.hpp"
#include "src/storage/db.hpp"
#include "src/storage/media_queue.hpp"
#include "src/storage/task_history.hpp"
#include "src/task/runner.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/published_pool.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ombrix::tests {

using Json = nlohmann::json;

struct Emitted {
    std::string event;
    std::string payload; // the JSON text as emitted
    Json json() const { return Json::parse(payload); }
};

struct Recorder final : framework::AppHandle::Impl {
    void emit(std::string_view event, nlohmann::json payload) override { emit_json_text(event, payload.dump()); }
    void emit_json_text(std::string_view event, std::string payload) override
    {
        std::lock_guard lock(mutex);
        events.push_back({ std::string(event), std::move(payload) });
    }
    void post(std::function<void()> fn) override { fn(); }
    void window_op(std::string_view, framework::WindowOp) override { }

    std::vector<Emitted> of_task(std::string const& task_id)
    {
        std::lock_guard lock(mutex);
        std::vector<Emitted> found;
        for (auto const& emitted : events)
            if (emitted.json()["task_id"] == task_id)
                found.push_back(emitted);
        return found;
    }

    std::mutex mutex;
    std::vector<Emitted> events;
};

// A published pool with the two task tables.
class TaskStorage : public PublishedPool {
protected:
    void SetUp() override
    {
        PublishedPool::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(storage::init_media_queue(*m_pool, [] { return now_ms(); }).has_value());
        ASSERT_TRUE(storage::init_task_history(*m_pool).has_value());
        m_app = framework::AppHandle(m_recorder);
    }

    Answer call(std::string name, Json args) { return call_command(std::move(name), std::move(args), m_app); }

    std::vector<std::string> queued_task_ids()
    {
        auto query = m_pool->query("SELECT task_data FROM media_queue ORDER BY id");
        auto rows = query->fetch_all([](storage::Row const& row) { return std::string(row.text(0)); });
        std::vector<std::string> ids;
        for (auto const& text : *rows)
            ids.push_back(Json::parse(text).value("task_id", "?"));
        return ids;
    }

    // The last task event the runner emitted for the task, null when there was none.
    Json final_event(std::string const& task_id)
    {
        auto events = m_recorder->of_task(task_id);
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->event == "media_task_event")
                return it->json();
        return nullptr;
    }

    std::shared_ptr<Recorder> m_recorder { std::make_shared<Recorder>() };
    framework::AppHandle m_app;
};

// Real runs of Debian's FFmpeg through the runner, in a work folder beside the database.
class FfmpegTaskStorage : public TaskStorage {
protected:
    static constexpr char const* ffmpeg = "/usr/bin/ffmpeg";

    void SetUp() override
    {
        TaskStorage::SetUp();
        if (HasFatalFailure())
            return;
        if (!std::filesystem::exists(ffmpeg))
            GTEST_SKIP() << "Debian's ffmpeg is not installed";
        m_work = m_dir / "work";
        std::filesystem::create_directories(m_work);
    }

    void run(records::MediaTaskRequest task) { framework::Runtime::global().block_on(task::run_task(m_app, std::move(task))); }

    std::filesystem::path m_work;
};

}
