// The whole percent of a download and the "download-progress" payload.
#include "download.h"

#include <algorithm>

namespace nolu::download {

std::uint8_t progress_percent(std::uint64_t received, std::uint64_t total) {
    if (total == 0) return 0;
    // The division comes first: 290 of 1000 gives 28.999999999999996, cut to 28.
    double const ratio = static_cast<double>(received) / static_cast<double>(total);
    return static_cast<std::uint8_t>(std::clamp(ratio * 100.0, 0.0, 255.0));
}

nlohmann::ordered_json progress_json(DownloadProgress const& progress) {
    nlohmann::ordered_json json;
    json["kind"] = progress.kind;
    json["label"] = progress.label;
    json["received"] = progress.received;
    json["total"] = progress.total;
    json["percent"] = progress.percent;
    return json;
}

}
