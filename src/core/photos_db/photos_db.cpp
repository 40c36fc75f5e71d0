/*
 * Takes a working copy of the photo database, builds the SQL that reads its assets, and turns the
 * values of a row into dates, phone paths and file names. Nothing here opens the database: the
 * caller runs the query on the copy and passes the results back in as plain values. A created date
 * goes through apple_date before saved_name, and a file name through stem_of before edits_dir or
 * saved_name. The functions share no mutable state, so only the data sets their order.
 */
#include "core/photos_db/photos_db.hpp"

#include <cmath>
#include <cstdio>
#include <system_error>
#include <utility>

#include "core/common/files.hpp"

namespace fs = std::filesystem;

namespace qm::photos_db {

namespace {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
// Days from 0001-01-01 to the epoch, and to the day after 9999-12-31: the datetime range.
constexpr std::int64_t kEpochMicros = 730'485 * kMicrosPerDay;
constexpr std::int64_t kEndMicros = 3'652'059 * kMicrosPerDay;
constexpr std::int64_t kDaysTo1970 = 719'162;

// Year, month and day of a count of days since 1970-01-01 (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t z, DateTime& out) {
    // Moves day 0 to 0000-03-01. With years that start in March the leap day comes last, so month
    // lengths need no leap-year case. 2001-01-01 is day 11323, here 730791: era 5, day 306 of its
    // year, mp 10, which gives January, and the year goes up by one to 2001.
    z += 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;
    // Leap days are taken out before dividing by 365. The last day of an era, 146096, becomes
    // 145999 and gives year 399; undivided by this correction it would give 400.
    const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    out.year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    out.month = static_cast<int>(month);
    out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
}

}  // namespace

std::optional<DateTime> apple_date(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    double whole = 0;
    const double fraction = std::modf(seconds, &whole);
    // About 31,700 years: out of range either way, and the microseconds still fit 64 bits.
    if (std::fabs(whole) > 1e12) return std::nullopt;
    std::int64_t micros = static_cast<std::int64_t>(whole) * 1'000'000;
    if (fraction != 0.0) {
        // The interpreter's steps: whole microseconds of the fraction, then the leftover
        // rounded half to even on the running total.
        double whole_micros = 0;
        const double leftover = std::modf(fraction * 1e6, &whole_micros);
        // modf keeps the sign, so a time before 2001 subtracts here: -0.5 gives -500000
        // microseconds, 23:59:59.5 on 2000-12-31.
        micros += static_cast<std::int64_t>(whole_micros);
        if (leftover != 0.0) {
            double rounded = std::round(leftover);
            if (std::fabs(rounded - leftover) == 0.5) {
                const double odd = static_cast<double>(micros & 1);
                // std::round takes halves away from zero, so ties are redone by the parity of the
                // total: a leftover of 0.5 adds 1 to an odd total and 0 to an even one.
                rounded = 2.0 * std::round((leftover + odd) * 0.5) - odd;
            }
            micros += static_cast<std::int64_t>(rounded);
        }
    }
    const std::int64_t total = kEpochMicros + micros;
    // Tested after rounding, so a time that rounds up into year 10000 is refused too. From here
    // total is not negative, and / and % split it into whole days and a time of day.
    if (total < 0 || total >= kEndMicros) return std::nullopt;
    DateTime out{};
    civil_from_days(total / kMicrosPerDay - kDaysTo1970, out);
    std::int64_t rest = total % kMicrosPerDay;
    out.microsecond = static_cast<int>(rest % 1'000'000);
    rest /= 1'000'000;
    out.second = static_cast<int>(rest % 60);
    out.minute = static_cast<int>(rest / 60 % 60);
    out.hour = static_cast<int>(rest / 3'600);
    return out;
}

fs::path copy_database(const fs::path& raw_dir, const fs::path& work_dir) {
    // Comes before the comparison below because fs::equivalent needs both folders to exist.
    fs::create_directories(work_dir);
    // A working copy in raw_dir would be the raw files themselves, which SQLite rewrites.
    if (fs::exists(raw_dir) && fs::equivalent(raw_dir, work_dir)) throw SameFolderError(raw_dir, work_dir);
    for (const char* name : kDbFiles) {
        const fs::path from = raw_dir / name;
        if (fs::exists(from)) files::copy_with_metadata(from, work_dir / name);
    }
    // Returned whether or not raw_dir held the database.
    return work_dir / kDbFiles[0];
}

std::string asset_query(const std::set<std::string, std::less<>>& asset_columns, bool has_original_filename) {
    // An absent column becomes a constant, so each value keeps its place in the row: ZKIND gives
    // "a.ZKIND" or "0".
    auto col = [&](std::string_view name, std::string_view fallback = "NULL") {
        return asset_columns.count(name) ? "a." + std::string(name) : std::string(fallback);
    };
    const std::string original = has_original_filename ? "aa.ZORIGINALFILENAME" : "NULL";
    // LEFT JOIN keeps assets that have no attributes row; their original name is NULL.
    const std::string join =
        has_original_filename ? "LEFT JOIN ZADDITIONALASSETATTRIBUTES aa ON aa.ZASSET = a.Z_PK" : "";
    const std::string line = ",\n               ";
    return "\n        SELECT a.Z_PK, " + col("ZUUID") + ", " + col("ZDIRECTORY") + ", " + col("ZFILENAME") + ", " +
           col("ZKIND", "0") + line + col("ZTRASHEDSTATE", "0") + ", " + col("ZTRASHEDDATE") + ", " +
           col("ZDATECREATED") + ", " + col("ZWIDTH", "0") + line + col("ZHEIGHT", "0") + ", " + col("ZDURATION", "0") +
           ", " + col("ZTHUMBNAILINDEX") + ", " + original + line + col("ZADDEDDATE") + "\n        FROM ZASSET a " +
           join + "\n    ";
}

bool keyed_by_z_pk(const std::vector<sqlite_bounds::ColumnInfo>& columns) {
    const sqlite_bounds::ColumnInfo* key = nullptr;
    for (const sqlite_bounds::ColumnInfo& c : columns) {
        if (c.pk == 0) continue;
        // A second key column means Z_PK alone need not be unique. A table without a key also ends
        // in false.
        if (key) return false;
        key = &c;
    }
    return key && sqlite_bounds::same_name(key->name, "Z_PK") && sqlite_bounds::same_name(key->type, "INTEGER");
}

std::string not_a_library(std::string_view reason) {
    return "This doesn't look like an iPhone photo library database (" + std::string(reason) + ").";
}

// The result points into the caller's characters and must not outlive them; the same holds for
// ext_of.
std::string_view stem_of(std::string_view filename) {
    const auto dot = filename.rfind('.');
    return dot == std::string_view::npos ? filename : filename.substr(0, dot);
}

std::string_view ext_of(std::string_view filename) {
    const auto dot = filename.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : filename.substr(dot);
}

std::string device_path(std::string_view directory, std::string_view filename) {
    // iCloud-synced originals live under the database's folder, camera files under the root.
    const std::string root = directory.substr(0, 9) == "CPLAssets" ? std::string(kDeviceDbDir) + "/" : std::string("/");
    return root + std::string(directory) + "/" + std::string(filename);
}

std::string edits_dir(std::string_view directory, std::string_view stem) {
    return std::string(kDeviceDbDir) + "/Mutations/" + std::string(directory) + "/" + std::string(stem) +
           "/Adjustments";
}

// Takes the full file name, where edits_dir takes the stem: IMG_1.HEIC and IMG_1.PNG have separate
// previews but one edits folder.
std::string preview_path(std::string_view directory, std::string_view filename) {
    return std::string(kDeviceDbDir) + "/Thumbnails/V2/" + std::string(directory) + "/" + std::string(filename) +
           "/5005.JPG";
}

std::string saved_name(const std::optional<DateTime>& created, std::string_view stem) {
    std::string prefix = "unknown date";
    if (created) {
        // Years 1 to 9999 fill 17 characters and the terminator. Microseconds are dropped, so
        // equal stems within one second give equal names.
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d%02d%02d", created->year, created->month, created->day,
                      created->hour, created->minute, created->second);
        prefix = text;
    }
    return prefix + " " + std::string(stem);
}

}  // namespace qm::photos_db
