/* Status codes returned by every exported function of libhexra and libhexra_tolk. */
#ifndef HEXRA_STATUS_H
#define HEXRA_STATUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Values 1..255 may also be a device error code taken unchanged from the
 * status byte of a reply frame. */
typedef uint32_t vorn_status_t;

#define SUCCESS 0u      /* success */
#define E_INVALID 4u    /* invalid argument (serial, lock name/path/handle, argument checks) */
#define E_BUSY 5u       /* the device lock stayed held by another process */
#define E_INCOMPAT 8u   /* device firmware outside the compatibility window */
#define E_UNSUPPORT 11u /* unsupported or unexpected variant or version */
#define E_ERROR 13u     /* generic failure (CRC mismatch, lock file, malformed reply) */
#define E_IO_OPEN 14u   /* HID layer failed to initialise or no matching device opened */
#define E_UNINIT 15u    /* command interface not open */
#define E_IO_ARG 16u    /* link-level bad argument */
#define E_IO_WRITE 18u  /* report write failed or was short */
#define E_IO_READ 19u   /* report read failed or timed out */
#define E_PARAM 20u     /* missing pointer or bad parameter (engine client) */
#define E_OVERFLOW 21u  /* reply longer than the caller's buffer or limit */

#ifdef __cplusplus
}
#endif

#endif
