// The updater's shell commands. Each runs on the shell's task runtime and answers once.
#include "updater.h"

#include "shell/shell.h"

#include <memory>

namespace nolu::shell::updater {
namespace {

// Keeps a checked offer in the shell's resource table so later download or install calls can name
// it by rid.
struct UpdateResource : Resource {
    explicit UpdateResource(Offer offer) : offer(std::move(offer)) {}
    Offer offer;
};

// Keeps a downloaded Package alive, and with it its locked file, until the resource is closed.
struct PackageResource : Resource {
    explicit PackageResource(Package package) : package(std::move(package)) {}
    Package package;
};

// The options every handler uses, set by register_commands; handlers copy the shared_ptr, so a
// running task keeps its options even if they are set again.
std::shared_ptr<Options const>& shared_options() {
    static std::shared_ptr<Options const> options;
    return options;
}

// Only an unsigned JSON number up to UINT32_MAX is a rid: -1, "3" or 4294967296 all give nothing.
std::optional<std::uint32_t> rid_argument(Invocation const& invocation, char const* key) {
    auto const found = invocation.args.find(key);
    if (found == invocation.args.end() || !found->is_number_unsigned() || found->get<std::uint64_t>() > UINT32_MAX)
        return std::nullopt;
    return found->get<std::uint32_t>();
}

// On failure it has already rejected the invocation, so callers only return when it gives null. A
// rid missing from the table and one holding another resource type are both reported as missing.
template <typename T> std::shared_ptr<T> resource_argument(Invocation& invocation, char const* key) {
    auto const rid = rid_argument(invocation, key);
    if (!rid) {
        invocation.responder.reject(argument_error_message(invocation.command, key));
        return nullptr;
    }
    auto resource = std::dynamic_pointer_cast<T>(find_resource(*rid));
    if (!resource) invocation.responder.reject("リソースがありません: " + std::to_string(*rid));
    return resource;
}

// "date" and "body" are set only when the server sent them; "rawJson" carries the whole answer.
Json handle_of(std::uint32_t rid, Offer const& offer) {
    Json handle { { "rid", rid }, { "available", true }, { "currentVersion", offer.current_version },
        { "version", offer.version } };
    if (offer.pub_date) handle["date"] = *offer.pub_date;
    if (offer.notes) handle["body"] = *offer.notes;
    handle["rawJson"] = offer.raw;
    return handle;
}

// Progress messages of the page's channel: Started, then Progress per piece, then Finished.
DownloadEvents channel_events(std::shared_ptr<Channel> channel) {
    DownloadEvents events;
    // Each handler captures the shared channel, so the channel lives as long as any copy of the
    // events. An unknown length is sent as JSON null.
    events.started = [channel](std::optional<std::uint64_t> length) {
        channel->send({ { "event", "Started" },
            { "data", { { "contentLength", length ? Json(*length) : Json(nullptr) } } } });
    };
    events.progress = [channel](std::uint64_t chunk) {
        channel->send({ { "event", "Progress" }, { "data", { { "chunkLength", chunk } } } });
    };
    events.finished = [channel] { channel->send({ { "event", "Finished" } }); };
    return events;
}

// Hands `body` (which owns the invocation) to the task runtime; answers the error if it can't.
template <typename Body> void run_task(Invocation& invocation, Body body) {
    // Moves the invocation out: after run_task the caller's invocation must not be used, which is
    // why handlers read every argument first.
    auto shared = std::make_shared<Invocation>(std::move(invocation));
    auto started = spawn_task([shared, body = std::move(body)]() mutable { body(*shared); });
    // The body never runs in this case, so the moved invocation is rejected here.
    if (!started) shared->responder.reject(started.error().message);
}

void check_command(Invocation& invocation) {
    // Copied on the calling thread so the task holds its own reference.
    auto options = shared_options();
    run_task(invocation, [options](Invocation& call) {
        auto offer = updater::check(*options);
        if (!offer) return call.responder.reject(offer.error().message);
        // No newer version resolves to null, not an error.
        if (!*offer) return call.responder.resolve(nullptr);
        auto resource = std::make_shared<UpdateResource>(std::move(**offer));
        // The offer is moved into the resource, so the handle is built from the resource's copy,
        // not from the moved-from **offer.
        std::uint32_t const rid = add_resource(resource);
        call.responder.resolve(handle_of(rid, resource->offer));
    });
}

Result<std::shared_ptr<Channel>> channel_argument(Invocation& invocation) {
    auto channel = Channel::from_argument(invocation, "onEvent");
    if (!channel) return channel.error();
    // Wrapped in a shared_ptr so the task lambda and the event handlers can share one channel.
    return std::make_shared<Channel>(std::move(*channel));
}

// Downloads the offer with its progress on the channel, which is closed at the end either way.
Result<updater::Package> download_reporting(Offer const& offer, Options const& options, std::shared_ptr<Channel> const& channel) {
    auto package = updater::download(offer, options, channel_events(channel));
    // Closed before the result is returned, so the page sees the channel end before the call
    // answers, on success or failure.
    channel->close();
    return package;
}

void download_command(Invocation& invocation) {
    auto update = resource_argument<UpdateResource>(invocation, "rid");
    if (!update) return;
    // Read before run_task moves the invocation.
    auto channel = channel_argument(invocation);
    if (!channel) return invocation.responder.reject(channel.error().message);
    auto options = shared_options();
    run_task(invocation, [options, update, channel = *channel](Invocation& call) {
        auto package = download_reporting(update->offer, *options, channel);
        if (!package) return call.responder.reject(package.error().message);
        // The answer is only the new rid; the package's file stays until that resource is closed.
        call.responder.resolve(add_resource(std::make_shared<PackageResource>(std::move(*package))));
    });
}

void install_command(Invocation& invocation) {
    auto update = resource_argument<UpdateResource>(invocation, "updateRid");
    if (!update) return;
    // Read again beside resource_argument because the task needs the number itself to close the
    // resource later; once resource_argument succeeds for the same key, this has a value.
    auto const bytes_rid = rid_argument(invocation, "bytesRid");
    auto package = resource_argument<PackageResource>(invocation, "bytesRid");
    if (!package) return;
    auto options = shared_options();
    run_task(invocation, [options, update, package, bytes_rid](Invocation& call) {
        // Both resources were looked up on the caller's thread; the task works through the shared
        // pointers it holds, not the table.
        auto installed = updater::install(package->package, update->offer, *options);
        // The downloaded file is used up either way.
        close_resource(*bytes_rid);
        if (!installed) return call.responder.reject(installed.error().message);
        call.responder.resolve(nullptr);
    });
}

void download_and_install_command(Invocation& invocation) {
    auto update = resource_argument<UpdateResource>(invocation, "rid");
    if (!update) return;
    auto channel = channel_argument(invocation);
    if (!channel) return invocation.responder.reject(channel.error().message);
    auto options = shared_options();
    run_task(invocation, [options, update, channel = *channel](Invocation& call) {
        // The package here is local to the task, so its file is removed when the lambda ends,
        // after install has written its own copy beside the executable; nothing is added to the
        // resource table.
        auto package = download_reporting(update->offer, *options, channel);
        if (!package) return call.responder.reject(package.error().message);
        if (auto installed = updater::install(*package, update->offer, *options); !installed)
            return call.responder.reject(installed.error().message);
        call.responder.resolve(nullptr);
    });
}

}

// Sets the shared options before registering the handlers that read them.
void register_commands(Options options) {
    shared_options() = std::make_shared<Options const>(std::move(options));
    register_shell_command("plugin:updater|check", check_command);
    register_shell_command("plugin:updater|download", download_command);
    register_shell_command("plugin:updater|install", install_command);
    register_shell_command("plugin:updater|download_and_install", download_and_install_command);
}

}
