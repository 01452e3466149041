// Application-key management with user info and the checks around it.
#include <stdexcept>

#include "client/device_call.h"
#include "client/messages.h"
#include "client/text.h"
#include "client/tolk_device.h"
#include "client/tolk_error.h"

namespace hexra::client {

// Picks one of two device commands: without user info the plain one goes out, with it the extended
// one, which also carries the info bytes. Each path reports to check under its own command name.
void TolkDevice::ask_manage(ByteView uv_token, const std::string &label, std::uint8_t action,
                            std::uint8_t key_type, std::optional<ByteView> user_info) {
  // An absent optional passes, while a present span of the wrong size, an empty one included, is
  // refused before a command is sent. Shorter data has to go through pad_user_info first.
  if (user_info && user_info->size() != ASK_USER_INFO_LEN) {
    throw TolkError(fill(msg::kUserInfoExact,
                         {std::to_string(ASK_USER_INFO_LEN), std::to_string(user_info->size())}));
  }
  const detail::Input token = detail::fixed("ask_manage", "uv_token", uv_token, UV_TOKEN_LEN);
  tolk_status_t st = detail::kStatusPreset;
  if (!user_info) {
    check("ask_manage", b_.hexra_tolk_ask_manage(token.ptr(), label.c_str(), action, key_type, &st),
          st);
    return;
  }
  const detail::Input info(*user_info);
  check("ask_manage_ex",
        b_.hexra_tolk_ask_manage_ex(token.ptr(), label.c_str(), action, key_type, info.ptr(),
                                    ASK_USER_INFO_LEN, &st),
        st);
}

void TolkDevice::require_user_info_support() {
  const std::uint32_t version = get_info().tolk_version;
  // The version packs three numbers, the highest from bit 16 up and eight bits for each of the
  // others, so a plain integer comparison orders versions: 0x010203 prints as 1.2.3 and ranks
  // below 0x010300.
  if (version < ASK_USER_INFO_MIN_TOLK_VERSION) {
    throw TolkError(fill(msg::kUserInfoUnsupported,
                         {std::to_string(version >> 16), std::to_string((version >> 8) & 255),
                          std::to_string(version & 255)}));
  }
}

Bytes pad_user_info(ByteView data) {
  if (data.size() > ASK_USER_INFO_LEN) {
    throw TolkError(fill(msg::kUserInfoTooLong,
                         {std::to_string(data.size()), std::to_string(ASK_USER_INFO_LEN)}));
  }
  Bytes out(data.begin(), data.end());
  // The original length is not kept: data ending in zero bytes pads to the same result as the data
  // without them.
  out.resize(ASK_USER_INFO_LEN, 0);
  return out;
}

Bytes pad_user_info(std::string_view text) {
  return pad_user_info(ByteView(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
}

bool is_dev_image(std::uint8_t build_flags) { return (build_flags & BUILD_FLAG_DEV_MODE) != 0; }

}  // namespace hexra::client
