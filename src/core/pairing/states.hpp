#pragma once
// The words of the Trust request and of the background askings: the phone's lockdown codes
// while its Trust question is open, and the states of one phone's asking.
#include <string_view>

namespace qm::pairing {

// Lockdown "Error" codes of a Pair answer.
inline constexpr std::string_view kAskingCode = "PairingDialogResponsePending";  // question on screen
inline constexpr std::string_view kLockedCode = "PasswordProtected";             // passcode first
inline constexpr std::string_view kDeniedCode = "UserDeniedPairing";             // Don't Trust
inline constexpr std::string_view kNoPublicKeyCode = "NoDevicePublicKey";

// The states of an asking.
inline constexpr std::string_view kAsking = "asking";
inline constexpr std::string_view kLocked = "locked";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kDone = "done";

inline constexpr double kRetryAfter = 10.0;

// The report word for a Pair answer that leaves the question open, or empty for any other code.
constexpr std::string_view report_for(std::string_view code) {
    if (code == kAskingCode) return kAsking;
    if (code == kLockedCode) return kLocked;
    return {};
}

// The state an asking ends in when the Trust request fails with a lockdown code.
constexpr std::string_view state_after(std::string_view code) { return code == kDeniedCode ? kDenied : kFailed; }

// What a new request for a phone's state does with the job it finds.
enum class OnEnsure {
    Answer,             // report the job's state
    AskAgain,           // start a new asking
    AskIfRecordIsGone,  // a new asking only when the stored record no longer loads
};

// `age`: seconds since the job's asking ended (or began, while it runs).
constexpr OnEnsure on_ensure(std::string_view state, double age, double retry_after) {
    if (state == kFailed && age > retry_after) return OnEnsure::AskAgain;
    if (state == kDone) return OnEnsure::AskIfRecordIsGone;
    return OnEnsure::Answer;
}

}  // namespace qm::pairing
