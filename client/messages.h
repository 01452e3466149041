// Every text the protocol client reports, in one place. Templates are filled
// with fill() (text.h): each %s, %d or %u takes the next argument in order.
#pragma once

namespace hexra::client::msg {

// ---- Finding and loading the libraries -------------------------------------
inline constexpr const char *kCannotLocate =
    "cannot locate %s / %s (looked in: %s). Set HEXRA_LIB_DIR or run from the release "
    "bundle directory.";
// Takes the path, then the finished mismatch text, which itself runs over several lines.
inline constexpr const char *kCannotLoadMismatch = "cannot load %s -- %s";
// Takes the base path, the protocol path and the loader's text, in that order; both paths appear
// whichever library failed.
inline constexpr const char *kCannotLoad = "cannot load %s / %s: %s";
// Takes the library's path before the symbol's name.
inline constexpr const char *kMissingEntryPoint = "%s: missing entry point %s";
inline constexpr const char *kLoaderSaidNothing = "the loader gave no reason";

// Architecture mismatch (macOS), four lines.
inline constexpr const char *kMismatchLine1 = "architecture mismatch: this %s is %s but %s is %s.";
// Appended as it stands, without fill, so a placeholder added here would be printed literally.
inline constexpr const char *kMismatchLine2 =
    "  On macOS a process can only load libraries built for its own architecture; the "
    "machine's CPU does not decide this, and an x86_64 process under Rosetta on Apple "
    "silicon still needs the x86_64 build.";
// Takes the already filled check command, so the program path goes through two templates.
inline constexpr const char *kMismatchLine3 = "  Check with:  %s";
// Gets the running program's path, not the library's, since it is the process's architecture that
// has to be confirmed.
inline constexpr const char *kMismatchCheckCommand = "file %s";
// Takes one of the two bundle names below.
inline constexpr const char *kMismatchLine4 =
    "  Then use the %s release bundle (or build that target).";
// Fills the first %s of the first mismatch line, giving "this program is arm64 but ...".
inline constexpr const char *kProgramWord = "program";
inline constexpr const char *kBundleArm64 = "macos-arm64";
inline constexpr const char *kBundleX64 = "macos-x64";

// Gatekeeper quarantine (macOS), four lines.
inline constexpr const char *kQuarantineLine1 = "cannot load %s -- blocked by Gatekeeper.";
// Appended without fill; its closing colon leads into the command on the next line.
inline constexpr const char *kQuarantineLine2 =
    "  Use the Developer ID-signed and notarised macOS release. For an older ad-hoc-only "
    "bundle, clear its quarantine flag:";
// Takes the base library's directory, not the file. The r flag makes the command recursive, so
// other files in that directory are covered as well.
inline constexpr const char *kQuarantineLine3 = "      xattr -dr com.apple.quarantine %s";
inline constexpr const char *kQuarantineLine4 =
    "  Transferring the bundle with scp/git or from an internal share avoids the flag "
    "altogether.";
// This marker and the next are not reported but searched for in the system loader's error text.
// They have to follow the system's wording, so rewording them would stop quarantine_message from
// being chosen.
inline constexpr const char *kLoaderPolicyMarker1 = "disallowed by system policy";
inline constexpr const char *kLoaderPolicyMarker2 = "code signature";

// ---- Device handle ------------------------------------------------------------
inline constexpr const char *kTransportError = "%s: transport error (status %d)";
// The second argument is text, unlike the transport error above, which takes a number.
inline constexpr const char *kTolkStatus = "%s: tolk %s";
inline constexpr const char *kNoDevice =
    "no Hexra HSM detected (check USB cable / usb_serial.conf when multiple are attached)";
inline constexpr const char *kOpenFailed = "device open failed";
// Takes the status text, then the unsigned retry count; the encrypted variant below takes the same
// two.
inline constexpr const char *kUvAuthenticate = "uv_authenticate: tolk %s (retries %u)";
inline constexpr const char *kUvAuthenticateEnc = "uv_authenticate_enc: tolk %s (retries %u)";
// The length is written into the sentence, so it has no argument to fill and must be edited if the
// length changes.
inline constexpr const char *kSharedSecretLength = "P-256 ECDH shared secret must be 32 bytes";
inline constexpr const char *kDeriveSessionKeys = "derive_session_keys: status %d";
inline constexpr const char *kMacKeyLength = "k_mac must be 32 bytes";
// Carries the numeric status alone, while the tolk variant below also has a retry count.
inline constexpr const char *kSessionEncTransport =
    "uv_authenticate_session_enc: transport error (status %d)";
inline constexpr const char *kSessionEncTolk = "uv_authenticate_session_enc: tolk %s (retries %u)";
inline constexpr const char *kSignSessionInit =
    "sign_session_init: policy authentication failed (status %d)";
// The required length comes first and the actual one second.
inline constexpr const char *kUserInfoExact = "user_info must be exactly %d bytes, got %d";
inline constexpr const char *kEvidenceInvalid = "evidence_parse_v3: invalid TOLK-EV3 (status %d)";
// Takes three version numbers in order; the required 0.4.0 is fixed text and does not follow a
// constant.
inline constexpr const char *kUserInfoUnsupported =
    "device TOLK impl version %d.%d.%d does not support ASK_User_Info (needs 0.4.0 or later); "
    "it would silently generate an ASK without the binding";
// The actual length comes first and the limit second, the reverse of the exact-length message
// above.
inline constexpr const char *kUserInfoTooLong =
    "user info is %d bytes encoded, above the %d-byte ASK_User_Info field";
// An input of the wrong fixed length (a caller's programming error).
inline constexpr const char *kFixedLength = "%s: %s must be %u bytes";

// ---- Encrypted user-verification channel --------------------------------------
inline constexpr const char *kLabelLength = "ASK label must be 1..%u bytes";
// The lower bound of 1 is fixed in the text and the upper one is an argument, so an empty label
// falls outside the stated range.
inline constexpr const char *kUvWindow = "UV window must be a uint32 value";
// The uint32 range is 0 to 4294967295.
inline constexpr const char *kUpWindow = "UP window must be a uint32 value";
inline constexpr const char *kUpWindowCachedOnly = "UP window is only valid for CACHED policy";
inline constexpr const char *kInvalidUpPolicy = "invalid UP policy";
inline constexpr const char *kPolicyUnsupported = "device does not support requested UP policy";
inline constexpr const char *kBadDeviceKey = "device public key is not a valid P-256 point";
// Takes the name of whatever failed; no status is included.
inline constexpr const char *kCryptoFailed = "%s failed";

}  // namespace hexra::client::msg
