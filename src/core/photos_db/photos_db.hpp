#pragma once
// The phone's photo library database, Photos.sqlite: which files make it up, how a working
// copy is taken, the query that reads its assets, Apple's timestamps, and the phone paths and
// names worked out from one asset. The SQLite work itself belongs to the caller's connection.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors.hpp"
#include "core/sqlite_bounds/sqlite_bounds.hpp"

namespace qm::photos_db {

// The database, its write-ahead log and its shared-memory file; the first is the database.
inline constexpr std::array<const char*, 3> kDbFiles = {"Photos.sqlite", "Photos.sqlite-wal", "Photos.sqlite-shm"};
// Where the phone keeps them.
inline constexpr const char* kDeviceDbDir = "/PhotoData";

// From iOS 27 on, ZTHUMBNAILINDEX holds the slot in its upper 32 bits. No real thumbnail table
// has 2^32 slots, so one value this large means the whole library uses that form.
inline constexpr std::int64_t kSlotShiftLimit = std::int64_t{1} << 32;
inline constexpr int kSlotShiftBits = 32;

// Whether one ZTHUMBNAILINDEX value shows that the library keeps slots in the upper bits; when
// any does, every index is shifted right by kSlotShiftBits (-1, no slot, stays -1).
constexpr bool marks_shifted_slots(std::int64_t thumb_index) { return thumb_index >= kSlotShiftLimit; }

// A date-time without time zone, as the interpreter's datetime holds it.
struct DateTime {
    int year, month, day, hour, minute, second, microsecond;
};

// The origin of the library's timestamps.
inline constexpr DateTime kAppleEpoch{2001, 1, 1, 0, 0, 0, 0};

// kAppleEpoch plus `seconds`, to the microsecond, rounded as the interpreter's
// timedelta(seconds=...) rounds. Nothing for an infinite or NaN value, or a date outside the
// years 1 to 9999.
std::optional<DateTime> apple_date(double seconds);

// Copies each of kDbFiles that raw_dir holds into work_dir (created with its parents when
// missing), with its contents, access and modification times and permission bits, replacing
// a file of that name. Names raw_dir lacks are passed over. Returns work_dir / kDbFiles[0].
// Nothing in raw_dir is written. Throws std::filesystem::filesystem_error, or SameFolderError.
std::filesystem::path copy_database(const std::filesystem::path& raw_dir, const std::filesystem::path& work_dir);

// The one query that reads every asset, given the columns ZASSET has and whether
// ZADDITIONALASSETATTRIBUTES has ZORIGINALFILENAME. Fourteen values a row: Z_PK, ZUUID,
// ZDIRECTORY, ZFILENAME, ZKIND, ZTRASHEDSTATE, ZTRASHEDDATE, ZDATECREATED, ZWIDTH, ZHEIGHT,
// ZDURATION, ZTHUMBNAILINDEX, ZORIGINALFILENAME, ZADDEDDATE; NULL or 0 where a column is absent.
inline constexpr std::size_t kAssetQueryColumns = 14;
std::string asset_query(const std::set<std::string, std::less<>>& asset_columns, bool has_original_filename);

// Whether Z_PK, declared INTEGER, is the table's whole primary key, as in every store the phone
// writes. Then no two rows share a Z_PK, and the join cannot multiply rows.
bool keyed_by_z_pk(const std::vector<sqlite_bounds::ColumnInfo>& columns);

// ValueError texts: "This doesn't look like an iPhone photo library database (<reason>)."
std::string not_a_library(std::string_view reason);

// A file name cut at its last ".": "a.b.c" gives "a.b" and ".c", ".hidden" gives "" and
// ".hidden", "README" gives "README" and "".
std::string_view stem_of(std::string_view filename);
std::string_view ext_of(std::string_view filename);

// Phone paths of an asset's file, of the folder of its edits, and of the phone's own preview.
std::string device_path(std::string_view directory, std::string_view filename);
std::string edits_dir(std::string_view directory, std::string_view stem);
std::string preview_path(std::string_view directory, std::string_view filename);

// A file name prefix that sorts by the date taken: "YYYY-MM-DD HHMMSS" or "unknown date",
// then a space and the stem.
std::string saved_name(const std::optional<DateTime>& created, std::string_view stem);

}  // namespace qm::photos_db
