#pragma once
// The application's commands are rows of the framework's command machinery, declared in
// src/command_table.cpp under the names below.

#include "framework/ipc/command_row.hpp"

namespace ombrix {

using framework::app;
using framework::command;
using framework::CommandRow;
using framework::optional;
using framework::required;

}
