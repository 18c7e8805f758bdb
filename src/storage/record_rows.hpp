#pragma once
// Row forms of records, built from the same field table as the JSON forms. Reading a row
// never fails: a column that is missing, NULL where no value may be absent, of another
// storage class or not UTF-8 gives the field's default.

#include "framework/json/record.hpp"
#include "framework/json/utf8.hpp"
#include "src/storage/statement.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace ombrix::storage {

namespace detail {

inline std::optional<std::string> row_text(Row const& row, std::optional<int> index)
{
    if (!index || row.type(*index) != ColumnType::Text)
        return std::nullopt;
    auto const text = row.text(*index);
    if (!json::is_valid_utf8(text))
        return std::nullopt;
    return std::string(text);
}

inline std::optional<std::int64_t> row_integer(Row const& row, std::optional<int> index)
{
    if (!index || row.type(*index) != ColumnType::Integer)
        return std::nullopt;
    return row.int64(*index);
}

template<typename M>
void read_column(Row const& row, std::string_view column, std::string_view fallback, M& out)
{
    auto const index = row.index_of(column);
    if constexpr (std::is_same_v<M, std::string>) {
        if (index && row.is_null(*index))
            out.clear();
        else
            out = row_text(row, index).value_or(std::string(fallback));
    } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
        out = row_text(row, index);
    } else if constexpr (std::is_same_v<M, bool>) {
        out = row_integer(row, index).value_or(0) != 0;
    } else if constexpr (std::is_integral_v<M>) {
        out = static_cast<M>(row_integer(row, index).value_or(0));
    } else if constexpr (json::is_optional<M>::value && std::is_integral_v<typename M::value_type>) {
        auto const value = row_integer(row, index);
        out = value ? M(static_cast<typename M::value_type>(*value)) : M();
    } else {
        static_assert(sizeof(M) == 0, "no row reader for this member type");
    }
}

}

// Every field that has a column, read from the column of that name; then the record's
// own after_row_read(), where it has one, settles what a column alone cannot.
template<json::Record T>
T read_row(Row const& row)
{
    T out {};
    json::for_each_field<T>([&](auto const& f, std::size_t) {
        if (!f.column.empty())
            detail::read_column(row, f.column, f.row_fallback, out.*(f.member));
        return true;
    });
    if constexpr (requires { out.after_row_read(); })
        out.after_row_read();
    return out;
}

// The parameters ?1..?N of a row write, in field order: text as TEXT, integers and flags
// as INTEGER, absent values as NULL. The params point into record.
template<json::Record T>
std::vector<Param> row_params(T const& record)
{
    std::vector<Param> params {};
    json::for_each_field<T>([&](auto const& f, std::size_t) {
        if (!f.column.empty())
            params.emplace_back(record.*(f.member));
        return true;
    });
    return params;
}

}
