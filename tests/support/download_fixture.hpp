#pragma once
// What the download tests share: a published pool, a data folder of the test's own where
// the downloads land, and an app handle that records the progress events.

#include "framework/app/app_handle.hpp"
#include "tests/support/event_recorder.hpp"
#include "tests/support/published_pool.hpp"

#include <cstdlib>
#include <memory>
#include <string>

namespace ombrix::tests {

class DownloadFixture : public PublishedPool {
protected:
    explicit DownloadFixture(std::string progress_event)
        : m_events(std::make_shared<EventRecorder>(std::move(progress_event)))
        , m_app(m_events)
    {
    }

    void SetUp() override
    {
        ::setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
        PublishedPool::SetUp();
    }
    void TearDown() override
    {
        PublishedPool::TearDown();
        ::unsetenv("XDG_DATA_HOME");
    }

    std::filesystem::path data_folder() const { return m_dir / "data" / "ombrix"; }

    std::shared_ptr<EventRecorder> m_events;
    framework::AppHandle m_app;
};

}
