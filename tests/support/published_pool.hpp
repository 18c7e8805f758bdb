#pragma once
// A fresh database file in a folder of its own, published as the shared pool for one test
// and withdrawn after it, so that commands reach the test's database.

#include "framework/runtime/runtime.hpp"
#include "src/storage/db.hpp"
#include "tests/support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace ombrix::tests {

class PublishedPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        storage::testing::reset_pool_slot();
        auto& runtime = framework::Runtime::global();
        auto opened = runtime.block_on(storage::init_database(storage::DatabaseTarget::file(database_file())));
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        m_pool = runtime.block_on(storage::db_pool());
    }
    void TearDown() override
    {
        m_pool.reset();
        storage::testing::reset_pool_slot();
    }

    std::filesystem::path database_file() const { return m_dir / "ombrix.db"; }

    TempDir m_dir;
    storage::PoolHandle m_pool;
};

}
