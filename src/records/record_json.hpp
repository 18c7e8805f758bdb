#pragma once
// Command results: a record, or a list of records, answers with its compact JSON text.
// The command table finds these through argument-dependent lookup.

#include "framework/json/record.hpp"
#include "framework/json/writer.hpp"

#include <string>
#include <vector>

namespace ombrix::records {

template<json::Record T>
std::string to_json_text(T const& record)
{
    return json::to_json(record);
}

template<json::Record T>
std::string to_json_text(std::vector<T> const& records)
{
    return json::to_json(records);
}

}
