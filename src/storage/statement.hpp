#pragma once
// Prepared statements, their parameters and the rows they yield.
//
// Parameters are bound by position (?1, ?2, ...). A Statement is a lease on a statement
// that its Connection prepared once and keeps: when the lease ends the statement is reset
// and its bindings cleared, so a half-read SELECT never keeps a read snapshot open.
// A Statement must not outlive its Connection.

#include "platform/error.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3_stmt;

namespace ombrix::storage {

class Connection;

// SQLite's storage classes.
enum class ColumnType { Integer, Real, Text, Blob, Null };

struct Blob {
    std::span<std::byte const> bytes;
};

// One positional parameter. Text and blob bytes are copied by SQLite while binding, so a
// Param only needs to live until bind() returns.
class Param {
public:
    Param(std::nullptr_t) { }
    Param(std::nullopt_t) { }
    template<std::integral T>
        requires(sizeof(T) <= sizeof(std::int64_t))
    Param(T value)
        : m_value(static_cast<std::int64_t>(value))
    {
    }
    Param(double value)
        : m_value(value)
    {
    }
    Param(std::string_view text)
        : m_value(text)
    {
    }
    Param(char const* text)
        : m_value(std::string_view(text))
    {
    }
    Param(std::string const& text)
        : m_value(std::string_view(text))
    {
    }
    Param(Blob blob)
        : m_value(blob)
    {
    }
    template<typename T>
    Param(std::optional<T> const& value)
    {
        if (value)
            *this = Param(*value);
    }

    using Value = std::variant<std::monostate, std::int64_t, double, std::string_view, Blob>;
    Value const& value() const { return m_value; }

private:
    Value m_value;
};

// The current row of a stepping statement; valid until the next step or reset.
// Getters apply SQLite's own conversions, so a reader that must not coerce checks type()
// first. Column indexes start at 0; an index out of range reads as NULL.
class Row {
public:
    int column_count() const;
    std::string_view column_name(int index) const;
    // The first column whose name equals name exactly (case-sensitive).
    std::optional<int> index_of(std::string_view name) const;

    ColumnType type(int index) const;
    bool is_null(int index) const { return type(index) == ColumnType::Null; }
    std::int64_t int64(int index) const;
    double real(int index) const;
    // The stored bytes, unchecked: text need not be valid UTF-8.
    std::string_view text(int index) const;
    std::span<std::byte const> blob(int index) const;

private:
    friend class Statement;
    explicit Row(sqlite3_stmt* statement)
        : m_statement(statement)
    {
    }
    bool in_range(int index) const;

    sqlite3_stmt* m_statement;
};

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    // Binds ?1 .. ?N from the arguments, in order.
    template<typename... Args>
    Result<void> bind(Args const&... args)
    {
        if constexpr (sizeof...(Args) == 0) {
            return {};
        } else {
            Param const params[] = { Param(args)... };
            return bind_all(params);
        }
    }
    Result<void> bind_all(std::span<Param const> params);

    // true: a row is ready in row(); false: the statement has finished.
    Result<bool> step();
    Row row() const { return Row(m_statement); }

    // Runs to completion and returns the number of rows changed.
    Result<std::uint64_t> execute();

    template<typename F>
    auto fetch_all(F&& map) -> Result<std::vector<std::invoke_result_t<F&, Row const&>>>
    {
        std::vector<std::invoke_result_t<F&, Row const&>> rows;
        for (;;) {
            auto more = step();
            if (!more)
                return std::unexpected(std::move(more).error());
            if (!*more)
                return rows;
            rows.push_back(map(row()));
        }
    }

    template<typename F>
    auto fetch_optional(F&& map) -> Result<std::optional<std::invoke_result_t<F&, Row const&>>>
    {
        auto more = step();
        if (!more)
            return std::unexpected(std::move(more).error());
        if (!*more)
            return std::nullopt;
        return map(row());
    }

    std::string_view sql() const;

private:
    friend class Connection;
    Statement(Connection& connection, sqlite3_stmt* statement, bool* in_use);

    Connection* m_connection;
    sqlite3_stmt* m_statement;
    // Points into the connection's cache when the statement is cached; null when this
    // lease owns a statement of its own (finalised at the end).
    bool* m_in_use;
};

}
