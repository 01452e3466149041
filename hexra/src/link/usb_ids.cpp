// USB vendor/product id pairs of the HSM's product variants (a build setting:
// HEXRA_USB_IDS). The first pair is the command interface's default.
#include "hexra/link.h"

extern "C" {
const uint16_t hexra_usb_ids[][2] = {
#include "hexra_usb_ids.inc"
};
const uint32_t hexra_usb_id_count = sizeof(hexra_usb_ids) / sizeof(hexra_usb_ids[0]);
}
