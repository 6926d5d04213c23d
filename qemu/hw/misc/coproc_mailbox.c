/*
 * SPDX-License-Identifier: BSD-2-Clause-Patent
 *
 * Coprocessor mailbox: the PCI function through which the host reaches the platform
 * coprocessor, with the coprocessor's firmware played by a store process over a chardev.
 *
 * BAR0 (4 KiB, 32-bit memory; the registers are its first 16 bytes, the rest reads as 0):
 *   0x0 HostWriteWindow  written: pushes one word into the host circular buffer
 *   0x4 HostCsr          0 interrupt enable, 1 interrupt status (set by the device, cleared by
 *                        writing 1), 2 interrupt generate (a doorbell, reads 0), 3 ready,
 *                        4 reset; 8..15 read pointer, 16..23 write pointer, 24..31 depth
 *   0x8 CoprocReadWindow read: pops one word from the coprocessor circular buffer
 *   0xC CoprocCsr        read only: 3 ready, 4 reset request, pointers and depth
 * Only aligned 32-bit accesses reach a register; others read as all ones and write nothing.
 * Configuration space of function 0: 0x40 firmware status (operating state in bits 16..19),
 * 0xA0 host control byte.
 *
 * Messages travel as fragments, each a header word (client address, host address << 8, length
 * << 16, complete << 31) and its words. A doorbell (HostCsr with interrupt generate) takes the
 * host buffer; a complete message goes to the store process as a REQUEST frame of the store link
 * (include/hw/misc/coproc_store_link.h), which may have the device read or write host memory by
 * DMA and sends the response back; the response leaves in fragments of at most depth - 1 words,
 * the next one after the host's doorbell for the last. The device never waits for the store
 * process: the guest polls, and a store process that is slow, silent or gone only means that no
 * answer comes; one that connects later is given the request the host still waits for.
 *
 * bar0 programs BAR0 and memory decoding at every reset, as the platform's silicon
 * initialisation does for a device that SMM firmware must reach before PCI enumeration.
 */
#include "qemu/osdep.h"
#include "qemu/log.h"
#include "qemu/timer.h"
#include "qapi/error.h"
#include "hw/pci/pci.h"
#include "hw/qdev-properties.h"
#include "hw/qdev-properties-system.h"
#include "hw/resettable.h"
#include "chardev/char-fe.h"
#include "migration/vmstate.h"
#include "qom/object.h"
#include "hw/misc/coproc_store_link.h"

#define TYPE_COPROC_MAILBOX "coproc-mailbox"
OBJECT_DECLARE_SIMPLE_TYPE(CoprocMailboxState, COPROC_MAILBOX)

#define COPROC_MAILBOX_VENDOR_ID 0x8086
#define COPROC_MAILBOX_DEVICE_ID 0x7E70
#define COPROC_MAILBOX_WINDOW_SIZE 0x1000
#define COPROC_MAILBOX_DEFAULT_BAR0 0xFE100000u
#define COPROC_MAILBOX_HEALTHY_STATUS 0x00000245u /* operating state 0, no error bits */
#define COPROC_MAILBOX_MAX_DEPTH 255
#define COPROC_MAILBOX_MAX_MESSAGE 4096
#define COPROC_MAILBOX_MAX_FRAGMENT_WORDS 127 /* the 9-bit fragment length */

#define REG_HOST_WINDOW 0x0
#define REG_HOST_CSR 0x4
#define REG_COPROC_WINDOW 0x8
#define REG_COPROC_CSR 0xC

#define CSR_INTERRUPT_ENABLE 0x01
#define CSR_INTERRUPT_STATUS 0x02
#define CSR_INTERRUPT_GENERATE 0x04
#define CSR_READY 0x08
#define CSR_RESET 0x10
#define HEADER_COMPLETE 0x80000000u

#define CONFIG_FIRMWARE_STATUS 0x40
#define CONFIG_HOST_CONTROL 0xA0

/* A circular buffer of words with free-running 8-bit pointers, as the CSRs show them. */
typedef struct WordRing {
    uint32_t slot[COPROC_MAILBOX_MAX_DEPTH];
    uint32_t depth;
    uint32_t head;
    uint32_t count;
    uint8_t read_pointer;
    uint8_t write_pointer;
} WordRing;

struct CoprocMailboxState {
    PCIDevice parent_obj;
    MemoryRegion mmio;
    CharBackend store;

    /* Properties. */
    uint32_t bar0;
    uint32_t host_depth;
    uint32_t coproc_depth;
    uint32_t initial_status;
    uint32_t ready_after_ms;
    uint32_t reset_latency_us;

    /* Link state. */
    uint32_t host_bits; /* interrupt enable, ready, reset as the host last wrote them */
    bool host_interrupt;
    bool coproc_ready;
    bool reset_request; /* the coprocessor asks the host for a link reset */
    bool ready_pending;
    int64_t ready_at_ns;
    bool reset_pending;
    int64_t reset_done_at_ns;
    WordRing host_ring;
    WordRing coproc_ring;

    /* The message being reassembled from the host's fragments. */
    bool reassembling;
    uint8_t message_client;
    uint8_t message_host;
    uint32_t message_length;
    uint8_t message[COPROC_MAILBOX_MAX_MESSAGE];

    /* The live request and the response fragments still to go out (header word first). */
    uint32_t sequence;
    bool request_live;
    uint8_t live_client;
    uint8_t live_host;
    uint32_t live_length;
    uint8_t live_message[COPROC_MAILBOX_MAX_MESSAGE]; /* for a store process that connects later */
    uint32_t response[COPROC_MAILBOX_MAX_MESSAGE / 4 + COPROC_MAILBOX_MAX_MESSAGE / 4 + 1];
    uint32_t response_words;
    uint32_t response_sent;
    bool awaiting_host_ack;

    /* Frames from the store process, gathered until whole. */
    uint8_t *input;
    uint32_t input_length;
    uint8_t *dma_buffer;
};

static uint32_t coproc_mailbox_width_mask(unsigned size)
{
    return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
}

/* --- Circular buffers ------------------------------------------------------------------ */

static void word_ring_clear(WordRing *ring)
{
    ring->head = 0;
    ring->count = 0;
    ring->read_pointer = 0;
    ring->write_pointer = 0;
}

static bool word_ring_push(WordRing *ring, uint32_t word)
{
    if (ring->count == ring->depth) {
        return false;
    }
    ring->slot[(ring->head + ring->count) % ring->depth] = word;
    ring->count++;
    ring->write_pointer++;
    return true;
}

static bool word_ring_pop(WordRing *ring, uint32_t *word)
{
    if (ring->count == 0) {
        return false;
    }
    *word = ring->slot[ring->head];
    ring->head = (ring->head + 1) % ring->depth;
    ring->count--;
    ring->read_pointer++;
    return true;
}

static uint32_t word_ring_csr(const WordRing *ring, uint32_t bits)
{
    return bits | (uint32_t)ring->read_pointer << 8 | (uint32_t)ring->write_pointer << 16 |
           ring->depth << 24;
}

/* --- The store link ---------------------------------------------------------------------- */

static void coproc_mailbox_send_frame(CoprocMailboxState *s, uint16_t kind, uint32_t sequence,
                                      uint32_t argument, const uint8_t *payload, uint32_t length)
{
    uint8_t header[COPROC_LINK_HEADER_SIZE] = { 0 };

    if (!qemu_chr_fe_backend_connected(&s->store)) {
        return;
    }
    stl_le_p(header + COPROC_LINK_OFFSET_MAGIC, COPROC_LINK_MAGIC);
    stw_le_p(header + COPROC_LINK_OFFSET_VERSION, COPROC_LINK_VERSION);
    stw_le_p(header + COPROC_LINK_OFFSET_KIND, kind);
    stl_le_p(header + COPROC_LINK_OFFSET_SEQUENCE, sequence);
    stl_le_p(header + COPROC_LINK_OFFSET_LENGTH, length);
    stl_le_p(header + COPROC_LINK_OFFSET_ARGUMENT, argument);
    /*
     * Frames are small and the store process reads them as they come, so a full socket buffer
     * (the only case that blocks here) needs a store process that stopped reading.
     */
    qemu_chr_fe_write_all(&s->store, header, sizeof(header));
    if (length) {
        qemu_chr_fe_write_all(&s->store, payload, length);
    }
}

/* Ends the live request: whatever the store process still sends for it is dropped or refused. */
static void coproc_mailbox_end_request(CoprocMailboxState *s)
{
    s->request_live = false;
    s->response_words = 0;
    s->response_sent = 0;
    s->awaiting_host_ack = false;
}

static void coproc_mailbox_drop_traffic(CoprocMailboxState *s)
{
    word_ring_clear(&s->host_ring);
    word_ring_clear(&s->coproc_ring);
    s->reassembling = false;
    coproc_mailbox_end_request(s);
}

/* --- The coprocessor's timeline ------------------------------------------------------------ */

static void coproc_mailbox_push_fragment(CoprocMailboxState *s)
{
    uint32_t header, words, i;

    if (s->response_sent >= s->response_words) {
        return;
    }
    header = s->response[s->response_sent];
    words = 1 + ((((header >> 16) & 0x1FF) + 3) / 4);
    for (i = 0; i < words; i++) {
        if (!word_ring_push(&s->coproc_ring, s->response[s->response_sent + i])) {
            break;
        }
    }
    s->response_sent += words;
    s->host_interrupt = true;
    s->awaiting_host_ack = s->response_sent < s->response_words;
}

/* Lets the coprocessor's own events catch up with virtual time, before every register access. */
static void coproc_mailbox_advance(CoprocMailboxState *s)
{
    int64_t now = qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);

    if (s->ready_pending && now >= s->ready_at_ns) {
        s->ready_pending = false;
        if (!s->reset_request && !s->reset_pending) {
            s->coproc_ready = true;
        }
    }
    if (s->reset_pending && now >= s->reset_done_at_ns) {
        s->reset_pending = false;
        s->coproc_ready = true;
        s->host_interrupt = true;
    }
}

static void coproc_mailbox_start_link_reset(CoprocMailboxState *s)
{
    s->host_bits &= ~CSR_READY;
    s->coproc_ready = false;
    s->reset_request = false;
    s->ready_pending = false;
    s->host_interrupt = false;
    coproc_mailbox_drop_traffic(s);
    s->reset_pending = true;
    s->reset_done_at_ns = qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL) +
                          (int64_t)s->reset_latency_us * SCALE_US;
    coproc_mailbox_advance(s);
}

/* --- Messages ---------------------------------------------------------------------------------- */

static void coproc_mailbox_forward(CoprocMailboxState *s)
{
    s->sequence++;
    s->request_live = true;
    s->live_client = s->message_client;
    s->live_host = s->message_host;
    s->live_length = s->message_length;
    memcpy(s->live_message, s->message, s->message_length);
    s->response_words = 0;
    s->response_sent = 0;
    s->awaiting_host_ack = false;
    coproc_mailbox_send_frame(s, COPROC_LINK_REQUEST, s->sequence,
                              s->live_client | (uint32_t)s->live_host << 8, s->live_message,
                              s->live_length);
}

static void coproc_mailbox_consume_host_buffer(CoprocMailboxState *s)
{
    uint32_t header, length, words, word, taken, i, byte;

    while (word_ring_pop(&s->host_ring, &header)) {
        uint8_t client = header & 0xFF;
        uint8_t host = (header >> 8) & 0xFF;

        length = (header >> 16) & 0x1FF;
        words = (length + 3) / 4;
        if (s->host_ring.count < words) {
            qemu_log_mask(LOG_GUEST_ERROR, "coproc-mailbox: fragment of %u bytes, %u words "
                          "written\n", length, s->host_ring.count);
            word_ring_clear(&s->host_ring);
            s->reassembling = false;
            break;
        }
        if (s->reassembling && (s->message_client != client || s->message_host != host)) {
            qemu_log_mask(LOG_GUEST_ERROR, "coproc-mailbox: fragment for another message\n");
            s->reassembling = false;
        }
        if (!s->reassembling) {
            s->reassembling = true;
            s->message_client = client;
            s->message_host = host;
            s->message_length = 0;
        }
        taken = 0;
        for (i = 0; i < words; i++) {
            word = 0;
            word_ring_pop(&s->host_ring, &word);
            for (byte = 0; byte < 4 && taken < length; byte++, taken++) {
                if (s->message_length < COPROC_MAILBOX_MAX_MESSAGE) {
                    s->message[s->message_length] = word >> (8 * byte);
                }
                s->message_length++;
            }
        }
        if (!(header & HEADER_COMPLETE)) {
            continue;
        }
        s->reassembling = false;
        if (s->message_length > COPROC_MAILBOX_MAX_MESSAGE) {
            qemu_log_mask(LOG_GUEST_ERROR, "coproc-mailbox: message of %u bytes dropped\n",
                          s->message_length);
            continue;
        }
        coproc_mailbox_forward(s);
    }
    s->host_interrupt = true; /* the fragment has been taken */
}

/* Cuts the response into fragments of at most depth - 1 words and sends the first. */
static void coproc_mailbox_queue_response(CoprocMailboxState *s, const uint8_t *bytes,
                                          uint32_t length)
{
    uint32_t words = (length + 3) / 4, sent = 0, count, i, fragment_length;
    uint32_t max_words = MIN(s->coproc_ring.depth - 1, COPROC_MAILBOX_MAX_FRAGMENT_WORDS);
    bool last;

    s->response_words = 0;
    s->response_sent = 0;
    if (s->coproc_ring.depth < 2) {
        return; /* no room for a word behind a header: the answer never leaves */
    }
    do {
        count = MIN(words - sent, max_words);
        last = count == words - sent;
        fragment_length = last ? length - 4 * sent : 4 * count;
        s->response[s->response_words++] = s->live_client | (uint32_t)s->live_host << 8 |
                                           fragment_length << 16 | (last ? HEADER_COMPLETE : 0);
        for (i = 0; i < count; i++) {
            uint32_t offset = 4 * (sent + i), word = 0, byte;
            for (byte = 0; byte < 4 && offset + byte < length; byte++) {
                word |= (uint32_t)bytes[offset + byte] << (8 * byte);
            }
            s->response[s->response_words++] = word;
        }
        sent += count;
    } while (sent < words);
    coproc_mailbox_push_fragment(s);
}

/* --- Frames from the store process ----------------------------------------------------------------- */

static bool coproc_mailbox_dma_allowed(CoprocMailboxState *s)
{
    return pci_get_word(s->parent_obj.config + PCI_COMMAND) & PCI_COMMAND_MASTER;
}

static void coproc_mailbox_dma(CoprocMailboxState *s, uint16_t kind, uint32_t sequence,
                               uint64_t address, uint32_t argument, const uint8_t *payload,
                               uint32_t length)
{
    bool live = s->request_live && sequence == s->sequence;
    uint32_t count = kind == COPROC_LINK_DMA_READ ? argument : length;
    MemTxResult result = MEMTX_ERROR;

    if (live && count <= COPROC_LINK_MAX_PAYLOAD && coproc_mailbox_dma_allowed(s)) {
        result = kind == COPROC_LINK_DMA_READ ?
                 pci_dma_read(&s->parent_obj, address, s->dma_buffer, count) :
                 pci_dma_write(&s->parent_obj, address, payload, count);
    }
    if (result != MEMTX_OK) {
        coproc_mailbox_send_frame(s, COPROC_LINK_DMA_DONE, sequence, COPROC_LINK_DMA_REFUSED,
                                  NULL, 0);
        return;
    }
    coproc_mailbox_send_frame(s, COPROC_LINK_DMA_DONE, sequence, COPROC_LINK_DMA_OK,
                              s->dma_buffer, kind == COPROC_LINK_DMA_READ ? count : 0);
}

static void coproc_mailbox_frame(CoprocMailboxState *s, const uint8_t *frame)
{
    uint16_t kind = lduw_le_p(frame + COPROC_LINK_OFFSET_KIND);
    uint32_t sequence = ldl_le_p(frame + COPROC_LINK_OFFSET_SEQUENCE);
    uint32_t length = ldl_le_p(frame + COPROC_LINK_OFFSET_LENGTH);
    uint64_t address = ldq_le_p(frame + COPROC_LINK_OFFSET_ADDRESS);
    uint32_t argument = ldl_le_p(frame + COPROC_LINK_OFFSET_ARGUMENT);
    const uint8_t *payload = frame + COPROC_LINK_HEADER_SIZE;

    switch (kind) {
    case COPROC_LINK_DMA_READ:
    case COPROC_LINK_DMA_WRITE:
        coproc_mailbox_dma(s, kind, sequence, address, argument, payload, length);
        break;
    case COPROC_LINK_ANSWER:
        if (s->request_live && sequence == s->sequence && s->response_words == 0 &&
            length <= COPROC_MAILBOX_MAX_MESSAGE) {
            coproc_mailbox_advance(s);
            coproc_mailbox_queue_response(s, payload, length);
        }
        break;
    case COPROC_LINK_FIRMWARE_STATUS:
        pci_set_long(s->parent_obj.config + CONFIG_FIRMWARE_STATUS, argument);
        break;
    case COPROC_LINK_RESET_REQUEST:
        /* The coprocessor drops the link: the host has to run the reset handshake. */
        s->reset_request = true;
        s->coproc_ready = false;
        s->host_bits &= ~CSR_READY;
        coproc_mailbox_drop_traffic(s);
        break;
    default:
        qemu_log_mask(LOG_UNIMP, "coproc-mailbox: store frame of kind %u ignored\n", kind);
        break;
    }
}

static int coproc_mailbox_can_receive(void *opaque)
{
    CoprocMailboxState *s = opaque;

    return COPROC_LINK_HEADER_SIZE + COPROC_LINK_MAX_PAYLOAD - s->input_length;
}

static void coproc_mailbox_receive(void *opaque, const uint8_t *buf, int size)
{
    CoprocMailboxState *s = opaque;
    uint32_t whole, length;

    memcpy(s->input + s->input_length, buf, size);
    s->input_length += size;
    while (s->input_length >= COPROC_LINK_HEADER_SIZE) {
        length = ldl_le_p(s->input + COPROC_LINK_OFFSET_LENGTH);
        if (ldl_le_p(s->input + COPROC_LINK_OFFSET_MAGIC) != COPROC_LINK_MAGIC ||
            lduw_le_p(s->input + COPROC_LINK_OFFSET_VERSION) != COPROC_LINK_VERSION ||
            length > COPROC_LINK_MAX_PAYLOAD) {
            /* Not a peer this device understands: nothing it sends can be trusted. */
            qemu_log_mask(LOG_GUEST_ERROR, "coproc-mailbox: not a store link frame; "
                          "disconnecting\n");
            s->input_length = 0;
            qemu_chr_fe_disconnect(&s->store);
            return;
        }
        whole = COPROC_LINK_HEADER_SIZE + length;
        if (s->input_length < whole) {
            return;
        }
        coproc_mailbox_frame(s, s->input);
        memmove(s->input, s->input + whole, s->input_length - whole);
        s->input_length -= whole;
    }
}

static void coproc_mailbox_store_event(void *opaque, QEMUChrEvent event)
{
    CoprocMailboxState *s = opaque;

    if (event != CHR_EVENT_OPENED && event != CHR_EVENT_CLOSED) {
        return;
    }
    s->input_length = 0;
    /*
     * A store process that comes (first, or after one that died) gets the request the host still
     * waits for, as a coprocessor whose firmware restarted would take it up again.
     */
    if (event == CHR_EVENT_OPENED && s->request_live && s->response_words == 0) {
        coproc_mailbox_send_frame(s, COPROC_LINK_REQUEST, s->sequence,
                                  s->live_client | (uint32_t)s->live_host << 8, s->live_message,
                                  s->live_length);
    }
}

/* --- Registers ------------------------------------------------------------------------------------------ */

static uint32_t coproc_mailbox_host_csr(CoprocMailboxState *s)
{
    return word_ring_csr(&s->host_ring, (s->host_bits & (CSR_INTERRUPT_ENABLE | CSR_READY |
                                                         CSR_RESET)) |
                                        (s->host_interrupt ? CSR_INTERRUPT_STATUS : 0));
}

static uint32_t coproc_mailbox_coproc_csr(CoprocMailboxState *s)
{
    return word_ring_csr(&s->coproc_ring, (s->coproc_ready ? CSR_READY : 0) |
                                          (s->reset_request ? CSR_RESET : 0));
}

static void coproc_mailbox_write_host_csr(CoprocMailboxState *s, uint32_t value)
{
    if (value & CSR_INTERRUPT_STATUS) {
        s->host_interrupt = false;
    }
    s->host_bits = value & (CSR_INTERRUPT_ENABLE | CSR_READY | CSR_RESET);
    if (value & CSR_RESET) {
        if (value & CSR_INTERRUPT_GENERATE) {
            coproc_mailbox_start_link_reset(s);
        }
        return; /* held in reset: nothing moves */
    }
    if (!(value & CSR_INTERRUPT_GENERATE)) {
        return;
    }
    if (!s->coproc_ready || s->reset_request || s->reset_pending) {
        qemu_log_mask(LOG_GUEST_ERROR, "coproc-mailbox: doorbell while not ready\n");
        return;
    }
    if (s->host_ring.count) {
        coproc_mailbox_consume_host_buffer(s);
    }
    if (s->awaiting_host_ack && s->coproc_ring.count == 0) {
        s->awaiting_host_ack = false;
        coproc_mailbox_push_fragment(s);
    }
}

static uint64_t coproc_mailbox_read(void *opaque, hwaddr addr, unsigned size)
{
    CoprocMailboxState *s = opaque;
    uint32_t word = 0;

    coproc_mailbox_advance(s);
    if (size != 4 || addr % 4) {
        qemu_log_mask(LOG_GUEST_ERROR, "coproc-mailbox: %u-byte read at 0x%" HWADDR_PRIx "\n",
                      size, addr);
        return coproc_mailbox_width_mask(size);
    }
    switch (addr) {
    case REG_HOST_CSR:
        return coproc_mailbox_host_csr(s);
    case REG_COPROC_CSR:
        return coproc_mailbox_coproc_csr(s);
    case REG_COPROC_WINDOW:
        if (!word_ring_pop(&s->coproc_ring, &word)) {
            qemu_log_mask(LOG_GUEST_ERROR, "coproc-mailbox: read of the empty buffer\n");
        }
        return word;
    default:
        return 0; /* the write window and the rest of the window */
    }
}

static void coproc_mailbox_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    CoprocMailboxState *s = opaque;

    coproc_mailbox_advance(s);
    if (size != 4 || addr % 4) {
        qemu_log_mask(LOG_GUEST_ERROR, "coproc-mailbox: %u-byte write at 0x%" HWADDR_PRIx "\n",
                      size, addr);
        return;
    }
    if (addr == REG_HOST_WINDOW && !word_ring_push(&s->host_ring, value)) {
        qemu_log_mask(LOG_GUEST_ERROR, "coproc-mailbox: write to the full host buffer\n");
    }
    if (addr == REG_HOST_CSR) {
        coproc_mailbox_write_host_csr(s, value);
    }
}

static const MemoryRegionOps coproc_mailbox_ops = {
    .read = coproc_mailbox_read,
    .write = coproc_mailbox_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = { .min_access_size = 1, .max_access_size = 8 },
    .impl = { .min_access_size = 1, .max_access_size = 8 },
};

/* --- Reset and set-up ------------------------------------------------------------------------------------ */

static void coproc_mailbox_reset_hold(Object *obj)
{
    CoprocMailboxState *s = COPROC_MAILBOX(obj);
    PCIDevice *pdev = PCI_DEVICE(obj);

    s->host_bits = 0;
    s->host_interrupt = false;
    s->reset_request = false;
    s->reset_pending = false;
    coproc_mailbox_drop_traffic(s);
    s->coproc_ready = s->ready_after_ms == 0;
    s->ready_pending = !s->coproc_ready;
    s->ready_at_ns = qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL) + (int64_t)s->ready_after_ms * SCALE_MS;
    pci_set_long(pdev->config + CONFIG_FIRMWARE_STATUS, s->initial_status);
    pci_set_byte(pdev->config + CONFIG_HOST_CONTROL, 0x03);
}

/*
 * The exit phase runs after the PCI bus has cleared every BAR in its own hold phase: the platform's
 * silicon initialisation programs the register block here, as it does on hardware before any
 * firmware runs.
 */
static void coproc_mailbox_reset_exit(Object *obj)
{
    CoprocMailboxState *s = COPROC_MAILBOX(obj);
    PCIDevice *pdev = PCI_DEVICE(obj);

    if (s->bar0 == 0) {
        return;
    }
    pci_default_write_config(pdev, PCI_BASE_ADDRESS_0, s->bar0, 4);
    pci_default_write_config(pdev, PCI_COMMAND,
                             pci_get_word(pdev->config + PCI_COMMAND) | PCI_COMMAND_MEMORY, 2);
}

static void coproc_mailbox_realize(PCIDevice *pdev, Error **errp)
{
    CoprocMailboxState *s = COPROC_MAILBOX(pdev);

    if (s->host_depth > COPROC_MAILBOX_MAX_DEPTH || s->coproc_depth > COPROC_MAILBOX_MAX_DEPTH) {
        error_setg(errp, "coproc-mailbox: buffer depths are at most %d words",
                   COPROC_MAILBOX_MAX_DEPTH);
        return;
    }
    if (s->bar0 & (COPROC_MAILBOX_WINDOW_SIZE - 1)) {
        error_setg(errp, "coproc-mailbox: bar0 must be aligned to 0x%x",
                   COPROC_MAILBOX_WINDOW_SIZE);
        return;
    }
    s->host_ring.depth = s->host_depth;
    s->coproc_ring.depth = s->coproc_depth;
    pdev->wmask[CONFIG_HOST_CONTROL] = 0xFF;
    s->input = g_malloc(COPROC_LINK_HEADER_SIZE + COPROC_LINK_MAX_PAYLOAD);
    s->dma_buffer = g_malloc(COPROC_LINK_MAX_PAYLOAD);
    memory_region_init_io(&s->mmio, OBJECT(s), &coproc_mailbox_ops, s, "coproc-mailbox-regs",
                          COPROC_MAILBOX_WINDOW_SIZE);
    pci_register_bar(pdev, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mmio);
    qemu_chr_fe_set_handlers(&s->store, coproc_mailbox_can_receive, coproc_mailbox_receive,
                             coproc_mailbox_store_event, NULL, s, NULL, true);
}

static void coproc_mailbox_exit(PCIDevice *pdev)
{
    CoprocMailboxState *s = COPROC_MAILBOX(pdev);

    qemu_chr_fe_deinit(&s->store, false);
    g_free(s->input);
    g_free(s->dma_buffer);
}

/* What the device holds is a conversation with a process outside QEMU: it cannot move. */
static const VMStateDescription coproc_mailbox_vmstate = {
    .name = TYPE_COPROC_MAILBOX,
    .unmigratable = 1,
};

static Property coproc_mailbox_properties[] = {
    DEFINE_PROP_CHR("chardev", CoprocMailboxState, store),
    DEFINE_PROP_UINT32("bar0", CoprocMailboxState, bar0, COPROC_MAILBOX_DEFAULT_BAR0),
    DEFINE_PROP_UINT32("host-depth", CoprocMailboxState, host_depth, 128),
    DEFINE_PROP_UINT32("coproc-depth", CoprocMailboxState, coproc_depth, 128),
    DEFINE_PROP_UINT32("firmware-status", CoprocMailboxState, initial_status,
                       COPROC_MAILBOX_HEALTHY_STATUS),
    DEFINE_PROP_UINT32("ready-after-ms", CoprocMailboxState, ready_after_ms, 0),
    DEFINE_PROP_UINT32("reset-latency-us", CoprocMailboxState, reset_latency_us, 0),
    DEFINE_PROP_END_OF_LIST(),
};

static void coproc_mailbox_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);

    k->realize = coproc_mailbox_realize;
    k->exit = coproc_mailbox_exit;
    k->vendor_id = COPROC_MAILBOX_VENDOR_ID;
    k->device_id = COPROC_MAILBOX_DEVICE_ID;
    k->class_id = PCI_CLASS_COMMUNICATION_OTHER;
    rc->phases.hold = coproc_mailbox_reset_hold;
    rc->phases.exit = coproc_mailbox_reset_exit;
    dc->vmsd = &coproc_mailbox_vmstate;
    dc->desc = "Coprocessor mailbox, with a store process as its firmware";
    device_class_set_props(dc, coproc_mailbox_properties);
    set_bit(DEVICE_CATEGORY_MISC, dc->categories);
}

static const TypeInfo coproc_mailbox_info = {
    .name = TYPE_COPROC_MAILBOX,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(CoprocMailboxState),
    .class_init = coproc_mailbox_class_init,
    .interfaces = (InterfaceInfo[]) {
        { INTERFACE_CONVENTIONAL_PCI_DEVICE },
        { },
    },
};

static void coproc_mailbox_register_types(void)
{
    type_register_static(&coproc_mailbox_info);
}

type_init(coproc_mailbox_register_types)
