/*
 * SPDX-License-Identifier: BSD-2-Clause-Patent
 *
 * The store link: frames between the coprocessor mailbox device (hw/misc/coproc_mailbox.c) and the
 * process that plays the coprocessor's firmware behind it (`coprocvar serve`), over a stream
 * socket. Included by both sides; it holds only constants, so that C and C++ read the same
 * numbers, and each side encodes the little-endian fields byte by byte at the offsets below.
 *
 * Every frame is a 32-byte header and LENGTH payload bytes:
 *   0  u32 magic      COPROC_LINK_MAGIC
 *   4  u16 version    COPROC_LINK_VERSION; a frame of another version ends the connection
 *   6  u16 kind       COPROC_LINK_*
 *   8  u32 sequence   the request the frame belongs to
 *  12  u32 length     payload bytes, at most COPROC_LINK_MAX_PAYLOAD
 *  16  u64 address    DMA frames: the bus address
 *  24  u32 argument   by kind (below)
 *  28  u32 reserved   0
 *
 * Device to store:
 *   REQUEST   a complete request message as the host sent it through the mailbox; argument =
 *             client address | host address << 8; payload = the message bytes. Each has a new
 *             sequence number; only the latest is live, and a link or device reset ends it too.
 *             A store process that connects while a request is live and unanswered gets it
 *             (again, when the one before it went away with it).
 *   DMA_DONE  the end of a DMA_READ or DMA_WRITE: argument COPROC_LINK_DMA_OK or _REFUSED;
 *             payload = the bytes read for a DMA_READ that succeeded.
 * Store to device:
 *   DMA_READ  read argument bytes from host memory at address (the data of a write request).
 *   DMA_WRITE write the payload into host memory at address (the data of a read request).
 *   ANSWER    the response message; payload = its bytes. A request may get none.
 *   FIRMWARE_STATUS  argument = the new value of configuration register 0x40 (the operating
 *             state in bits 16..19); sequence 0.
 *   RESET_REQUEST  the coprocessor drops the link and asks the host for the reset handshake
 *             (CoprocCsr reset bit set, both ready bits clear, traffic dropped); sequence 0.
 * A DMA frame of a request that is no longer live is refused, never carried out: a late answer
 * must not write into memory the host has since given to something else.
 */
#ifndef HW_MISC_COPROC_STORE_LINK_H
#define HW_MISC_COPROC_STORE_LINK_H

#define COPROC_LINK_MAGIC 0x4B4E4C43u /* "CLNK" */
#define COPROC_LINK_VERSION 1
#define COPROC_LINK_HEADER_SIZE 32
#define COPROC_LINK_MAX_PAYLOAD 65536 /* the host's transfer buffer */

#define COPROC_LINK_OFFSET_MAGIC 0
#define COPROC_LINK_OFFSET_VERSION 4
#define COPROC_LINK_OFFSET_KIND 6
#define COPROC_LINK_OFFSET_SEQUENCE 8
#define COPROC_LINK_OFFSET_LENGTH 12
#define COPROC_LINK_OFFSET_ADDRESS 16
#define COPROC_LINK_OFFSET_ARGUMENT 24

#define COPROC_LINK_REQUEST 1
#define COPROC_LINK_DMA_DONE 2
#define COPROC_LINK_DMA_READ 3
#define COPROC_LINK_DMA_WRITE 4
#define COPROC_LINK_ANSWER 5
#define COPROC_LINK_FIRMWARE_STATUS 6
#define COPROC_LINK_RESET_REQUEST 7

#define COPROC_LINK_DMA_OK 0
#define COPROC_LINK_DMA_REFUSED 1

#endif
