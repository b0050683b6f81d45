// Placeholder bodies until the downloads land.
#include "download.h"

namespace nolu::download {

Result<std::string> download_file(DownloadJob const&, AppHandle&) { return Error { "ダウンロードは未対応です" }; }
Result<void> download_engine(AppHandle&, bool) { return Error { "ダウンロードは未対応です" }; }
Result<void> download_model(AppHandle&, AppState const&, std::string const&) { return Error { "ダウンロードは未対応です" }; }

}
