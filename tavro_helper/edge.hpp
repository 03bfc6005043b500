// The edge of the service: each command's request made from the parsed
// request line, and each command's result written as the reply's members
// (after "id" and "ok"), in their order and number forms.
#pragma once

#include "commands.hpp"
#include "tavro/json.hpp"

namespace tavro::helper {

// Requests. A member whose fault the command reports before it does anything
// else throws std::invalid_argument here; an exposure member keeps its fault
// for the command to raise where it uses the member (see Field).
ConnectRequest connect_request(const json::Value& request);
FireRequest fire_request(const json::Value& request);
ShootRequest shoot_request(const json::Value& request);
ImportRequest import_request(const json::Value& request);
DownloadRequest download_request(const json::Value& request);
FilesRequest files_request(const json::Value& request);
LiveviewRequest liveview_request(const json::Value& request);

// Results.
json::Object reply_fields(const ConnectResult& result);
json::Object reply_fields(const StatusResult& result);
json::Object reply_fields(const StorageResult& result);
json::Object reply_fields(const FireResult& result);
json::Object reply_fields(const ShootResult& result);
json::Object reply_fields(const ImportResult& result);
json::Object reply_fields(const DownloadResult& result);
json::Object reply_fields(const FilesResult& result);
json::Object reply_fields(const ManualCheckResult& result);
json::Object reply_fields(LiveviewResult&& result);  // the frame is moved, not copied
json::Object reply_fields(const Confirmation& confirmation);

}  // namespace tavro::helper
