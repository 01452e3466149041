/* libhexra device link: command frame, command interface, HID link, device
 * selection, cross-process device lock and library glue. */
#ifndef HEXRA_LINK_H
#define HEXRA_LINK_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "hexra/status.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define HEXRA_API __declspec(dllexport)
#else
#define HEXRA_API __attribute__((visibility("default")))
#endif

/* ---- Command frame -------------------------------------------------------
 *  off  size  field
 *   0    2    total length (LE), length field + header + payload + CRC
 *   2    1    command code (0xEF)
 *   3    1    feature code
 *   4    1    sub-command
 *   5    1    status (0 in a request; device status in a reply)
 *   6    n    payload
 *  len-2 2    CRC-16/XMODEM over bytes 0..len-3, low byte first
 */
#define HEXRA_FRAME_BUF_SIZE 2368u
#define HEXRA_FRAME_HDR_SIZE 6u
#define HEXRA_FRAME_MIN_SIZE 8u
#define HEXRA_FRAME_CMD_CODE 0xEFu
#define HEXRA_REPORT_SIZE 64u
#define HEXRA_SERIAL_MAX_CHARS 12u /* plus terminator: 13 wide characters */
#define HEXRA_SERIAL_MB_MAX 15u    /* multibyte form used for the lock name */

HEXRA_API uint8_t *cmd_buf_ptr_get(void);
HEXRA_API void cmd_header_init(uint8_t *frame, uint32_t length, uint32_t command, uint32_t feature,
                               uint32_t sub);
HEXRA_API vorn_status_t cmd_crc_calc(uint8_t *frame);
HEXRA_API vorn_status_t cmd_crc_check(const uint8_t *frame);
HEXRA_API int cmd_iface_is_open(void);
HEXRA_API vorn_status_t cmd_execution(uint8_t *frame, uint16_t expected);
/* Opens the interface for the device with this serial under its lock.
 * NULL: the first device attached, under the shared lock name "mutex". An
 * empty serial names no device and is refused with E_INVALID. */
HEXRA_API vorn_status_t vorn_cmd_iface_init(const wchar_t *serial);
/* Closes the device and releases the lock; when releasing fails, the lock
 * file is closed anyway (which drops the lock) and that failure returned. */
HEXRA_API vorn_status_t vorn_cmd_iface_deinit(void);

/* ---- USB HID link ------------------------------------------------------- */
typedef struct vorn_transport vorn_transport_t;
struct vorn_transport {
  vorn_status_t (*init)(vorn_transport_t *record);
  vorn_status_t (*send)(vorn_transport_t *record, const uint8_t *bytes, uint16_t count);
  vorn_status_t (*receive)(vorn_transport_t *record, uint8_t *destination, uint16_t *length);
  vorn_status_t (*deinit)(void *handle);
  uint32_t vendor_id;
  uint32_t product_id;
  uint32_t report_size;
  const wchar_t *serial;
  void *handle; /* hid_device * while open */
};

HEXRA_API vorn_status_t usb_hid_init(vorn_transport_t *record);
HEXRA_API vorn_status_t usb_hid_send(vorn_transport_t *record, const uint8_t *bytes,
                                     uint16_t count);
HEXRA_API vorn_status_t usb_hid_receive(vorn_transport_t *record, uint8_t *destination,
                                        uint16_t *length);
HEXRA_API vorn_status_t usb_hid_deinit(void *handle);

/* ---- Device selection --------------------------------------------------- */
HEXRA_API extern const uint16_t hexra_usb_ids[][2];
HEXRA_API extern const uint32_t hexra_usb_id_count;

#define HEXRA_DETECT_FAILED 0xFFFFFFFFu
/* size is the destination's size in bytes. 0 on success, 0xFFFFFFFF on failure. */
HEXRA_API uint32_t vorn_auto_detect_serial(wchar_t *destination, uint32_t size);
HEXRA_API uint32_t read_serial(wchar_t *destination, uint32_t size);

/* ---- Cross-process device lock ------------------------------------------ */
typedef struct vorn_mutex vorn_mutex_t;
HEXRA_API vorn_status_t vorn_hal_create_mutex(vorn_mutex_t **out, const char *name);
HEXRA_API vorn_status_t vorn_hal_lock_mutex(vorn_mutex_t *handle);
HEXRA_API vorn_status_t vorn_hal_unlock_mutex(vorn_mutex_t *handle);
HEXRA_API vorn_status_t vorn_hal_destroy_mutex(vorn_mutex_t *handle);

/* ---- Library glue ------------------------------------------------------- */
HEXRA_API extern wchar_t serial_number[13];

/* One log line "[tag]function separator message" on standard error. */
HEXRA_API void vorn_app_log(const char *tag, const char *separator, const char *function,
                            const char *format, ...) __attribute__((format(printf, 4, 5)));
HEXRA_API const char *vorn_get_lib_version(uint32_t *major, uint32_t *minor, uint32_t *patch);
HEXRA_API vorn_status_t vorn_check_device_compat(uint32_t major, uint32_t minor);
HEXRA_API uint32_t vorn_start(const char *caller);
HEXRA_API vorn_status_t vorn_end(void);
HEXRA_API vorn_status_t puf_cmd_execution(uint8_t *frame, uint16_t expected);

#ifdef __cplusplus
}
#endif

#endif
