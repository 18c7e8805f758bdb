#pragma once
// A published pool with the catalogue table, for the catalogue tests.

#include "framework/runtime/runtime.hpp"
#include "src/records/ffmpeg_records.hpp"
#include "src/storage/db.hpp"
#include "src/storage/ffmpeg_versions.hpp"
#include "src/storage/record_rows.hpp"
#include "tests/support/published_pool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ombrix::tests {

class CatalogueDb : public PublishedPool {
protected:
    void SetUp() override
    {
        PublishedPool::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(storage::init_ffmpeg_versions(*m_pool, [] { return std::int64_t { 1 }; }).has_value());
    }

    void exec(std::string const& sql)
    {
        auto done = m_pool->execute(sql);
        ASSERT_TRUE(done.has_value()) << done.error().message;
    }

    std::vector<records::FfmpegVersion> stored(std::string_view order = "row_key")
    {
        auto query = m_pool->query(fmt::format("SELECT * FROM ffmpeg_versions ORDER BY {}", order)).value();
        return query.fetch_all(storage::read_row<records::FfmpegVersion>).value();
    }

    std::vector<std::string> keys()
    {
        std::vector<std::string> out;
        for (auto const& row : stored())
            out.push_back(row.row_key);
        return out;
    }

    template<typename T>
    T run(asio::awaitable<T> job)
    {
        return framework::Runtime::global().block_on(std::move(job));
    }

};

}
