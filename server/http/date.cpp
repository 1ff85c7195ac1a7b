#include "server/http/date.hpp"

#include <fmt/format.h>

#include <cstring>
#include <optional>

namespace tw::server::http {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// Days since 1970-01-01 to a proleptic Gregorian date (era-based, valid for
// the whole range of day counts used here without overflow).
CivilDate civil_from_days(std::int64_t days) {
    days += 719468;
    const std::int64_t era = floor_div(days, 146097);
    const std::int64_t doe = days - era * 146097;                                    // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

}  // namespace

namespace {

std::string format_http_date(std::int64_t millis) {
    static constexpr const char* kWeekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

    const std::int64_t seconds = floor_div(millis, 1000);
    const std::int64_t days = floor_div(seconds, kSecondsPerDay);
    const std::int64_t second_of_day = seconds - days * kSecondsPerDay;
    const CivilDate date = civil_from_days(days);
    if (date.year < kMinYear || date.year > kMaxYear) return {};

    const std::int64_t weekday = days - floor_div(days, 7) * 7;  // 0 = Thursday
    if (date.year < 0 || date.year > 9999) {
        return fmt::format("{}, {:02} {} {:+05} {:02}:{:02}:{:02} GMT", kWeekdays[weekday],
                           date.day, kMonths[date.month - 1], date.year, second_of_day / 3600,
                           (second_of_day / 60) % 60, second_of_day % 60);
    }
    // The common case, written by hand: every answer carries one or two.
    char text[] = "Thu, 01 Jan 1970 00:00:00 GMT";
    auto two = [](char* at, std::int64_t value) {
        at[0] = static_cast<char>('0' + value / 10);
        at[1] = static_cast<char>('0' + value % 10);
    };
    std::memcpy(text, kWeekdays[weekday], 3);
    two(text + 5, date.day);
    std::memcpy(text + 8, kMonths[date.month - 1], 3);
    two(text + 12, date.year / 100);
    two(text + 14, date.year % 100);
    two(text + 17, second_of_day / 3600);
    two(text + 20, (second_of_day / 60) % 60);
    two(text + 23, second_of_day % 60);
    return std::string(text, sizeof text - 1);
}

}  // namespace

std::string http_date(std::int64_t millis) {
    // Answers name the same few seconds again and again (a file's last
    // modification in every read of it): the last text this thread wrote is
    // kept with its second.
    thread_local std::optional<std::int64_t> cached_second;
    thread_local std::string cached;
    const std::int64_t second = floor_div(millis, 1000);
    if (cached_second != second) {
        cached = format_http_date(millis);
        cached_second = second;
    }
    return cached;
}

}  // namespace tw::server::http
