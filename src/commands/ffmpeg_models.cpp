#include "src/commands/ffmpeg_models.hpp"

#include "framework/json/utf8.hpp"
#include "framework/runtime/runtime.hpp"
#include "src/commands/ffmpeg_download.hpp"
#include "src/commands/key_set.hpp"
#include "src/records/white_space.hpp"
#include "src/services/download.hpp"
#include "src/services/download_paths.hpp"
#include "src/storage/ffmpeg_models.hpp"
#include "src/storage/ffmpeg_store.hpp"

#include <algorithm>

namespace ombrix::commands {

namespace fs = std::filesystem;

namespace {

// Models whose download or removal runs now, by id.
KeySet busy_models;

// Model files being written, by path: two models may name the same file.
KeySet files_being_written;

Error in_progress()
{
    return Error { Code::denied, std::string(model_download_in_progress_text) };
}

// Both absolute and free of "." and "..": a component-wise prefix with something after it.
bool lies_strictly_inside(fs::path const& path, fs::path const& folder)
{
    auto const [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folder_end == folder.end() && path_at != path.end();
}

}

std::string model_download_file_name(records::FfmpegModel const& model)
{
    if (model.file_name) {
        auto const name = records::trim_white_space(*model.file_name);
        if (!name.empty())
            return services::sanitize_file_name(name);
    }
    if (model.download_url) {
        if (auto const name = services::url_file_name(*model.download_url); !name.empty())
            return services::sanitize_file_name(name);
    }
    return services::sanitize_file_name(model.slug + "-model.bin");
}

fs::path model_folder(fs::path const& models_folder, std::string_view slug)
{
    return models_folder / services::sanitize_dir_name(slug);
}

Result<std::string> download_model_blocking(framework::AppHandle app, records::FfmpegModel model, platform::Url url,
    std::string id)
{
    TRY_VOID(services::check_download_url(url));
    auto const models = TRY(services::download_dir("models"));
    auto const folder = model_folder(models, model.slug);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected(from_error_code(folder.string(), error));
    auto const file = folder / model_download_file_name(model);
    KeyClaim writing(files_being_written, file.string());
    if (!writing.held())
        return std::unexpected(in_progress());

    auto progress = records::ModelDownloadProgress { .id = std::move(id), .status = "downloading" };
    services::DownloadRequest request { .url = std::move(url), .destination = file };
    report_progress(request, app, model_download_progress_event, progress);
    auto const done = services::download_file(request);
    // What a failed attempt wrote is gone with its part file; an earlier complete file was
    // never touched.
    if (!done)
        return std::unexpected(done.error());
    report_completed(app, model_download_progress_event, progress, done->downloaded);
    return json::to_valid_utf8(file.string());
}

Result<void> remove_model_files(fs::path const& models_folder, records::FfmpegModel const& model)
{
    if (!model.local_path)
        return {};
    auto const stored = records::trim_white_space(*model.local_path);
    if (stored.empty())
        return {};
    std::error_code error;
    auto const root = fs::canonical(models_folder, error);
    if (error)
        return {};
    auto path = fs::path(std::string(stored)).lexically_normal();
    if (!path.has_filename())
        path = path.parent_path();
    auto const name = path.filename();
    if (name.empty() || name == "." || name == "..")
        return {};
    // The folders are resolved, the last component is not: a link is removed, not followed.
    auto const absolute = fs::absolute(path, error);
    if (error)
        return {};
    auto const parent = fs::weakly_canonical(absolute.parent_path(), error);
    if (error)
        return {};
    auto const target = parent / name;
    // Only inside the model's own folder: a path into a sibling's folder is not ours.
    auto const own = model_folder(root, model.slug);
    if (target != own && !lies_strictly_inside(target, own))
        return {};

    auto const status = fs::symlink_status(target, error);
    auto folder = parent;
    if (status.type() == fs::file_type::directory) {
        folder = target;
    } else if (fs::exists(status)) {
        if (!fs::remove(target, error) && error)
            return std::unexpected(from_error_code(target.string(), error));
    }
    // The model's own folder goes only once it is empty: a sibling's file keeps it.
    if (folder != own || !fs::is_directory(folder, error) || !fs::is_empty(folder, error))
        return {};
    if (!fs::remove(folder, error) && error)
        return std::unexpected(from_error_code(folder.string(), error));
    return {};
}

asio::awaitable<Result<std::vector<records::FfmpegModel>>> list_ffmpeg_models()
{
    auto models = co_await storage::list_ffmpeg_models();
    co_return models;
}

// g++ 12 pairs asio's recycled frame allocation with the sized delete of another frame when it
// inlines the awaited coroutines here; both go through asio's own allocator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<std::string>> download_ffmpeg_model(framework::AppHandle app, std::string id_argument)
{
    std::string id(records::trim_white_space(id_argument));
    if (id.empty())
        co_return make_error(Code::invalid_argument, "id is required");
    auto found = co_await storage::get_model(id);
    CO_TRY(found);
    if (!*found)
        co_return make_error(Code::not_found, "ffmpeg model not found");
    auto model = std::move(**found);
    if (!model.download_url)
        co_return make_error(Code::invalid_argument, "download_url is empty");

    KeyClaim claim(busy_models, id);
    if (!claim.held())
        co_return std::unexpected(in_progress());
    auto marked = co_await storage::set_model_download_state(id, "downloading");
    CO_TRY(marked);

    // The model list is the program's own (seeded from the built-in table): no reply names it.
    auto url = platform::Url::own(*model.download_url);
    auto work = [app, model = std::move(model), url = std::move(url), id] { return download_model_blocking(app, model, url, id); };
    auto outcome = co_await framework::join_blocking("download_ffmpeg_model", std::move(work));
    if (!outcome) {
        auto settled = co_await storage::set_model_download_state(id, "failed");
        (void)settled;
        co_return std::unexpected(std::move(outcome).error());
    }
    auto recorded = co_await storage::mark_model_downloaded(id, *outcome);
    CO_TRY(recorded);
    co_return std::move(*outcome);
}

asio::awaitable<Result<std::monostate>> delete_ffmpeg_model(std::string id_argument)
{
    std::string id(records::trim_white_space(id_argument));
    if (id.empty())
        co_return make_error(Code::invalid_argument, "id is required");
    KeyClaim claim(busy_models, id);
    if (!claim.held())
        co_return std::unexpected(in_progress());
    auto found = co_await storage::get_model(id);
    CO_TRY(found);
    if (!*found)
        co_return make_error(Code::not_found, "ffmpeg model not found");
    if (auto const& stored = (*found)->local_path; stored && !records::is_blank(*stored)) {
        auto models = services::download_dir("models");
        CO_TRY(models);
        auto removed = remove_model_files(*models, **found);
        CO_TRY(removed);
    }
    auto reset = co_await storage::set_model_download_state(id, "not_downloaded");
    CO_TRY(reset);
    co_return std::monostate {};
}
#pragma GCC diagnostic pop

}
