/*
 * Serves part of an open file as a GInputStream. file_range_stream makes the object and sets its
 * descriptor, offset and remaining count; a read moves both numbers on by what pread returned, so
 * the descriptor's own file position is not used. Reading ends when remaining reaches 0 or the
 * file ends, whichever comes first.
 */
#include "file_stream.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>

struct ZlFileRange {
    GInputStream parent;
    int fd;
    guint64 offset;     // of the next byte to read
    guint64 remaining;  // bytes of the range not read yet
};
struct ZlFileRangeClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(ZlFileRange, zl_file_range, G_TYPE_INPUT_STREAM)

#define ZL_FILE_RANGE(o) (G_TYPE_CHECK_INSTANCE_CAST((o), zl_file_range_get_type(), ZlFileRange))

static gssize zl_file_range_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                 GError** error) {
    auto* self = ZL_FILE_RANGE(stream);
    // With 100 bytes left, a request for 4096 reads 100. At 0 left the answer is 0, which GIO
    // takes as the end of the stream.
    if (count > self->remaining) count = static_cast<gsize>(self->remaining);
    if (count == 0) return 0;
    for (;;) {
        if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
        ssize_t n = pread(self->fd, buffer, count, static_cast<off_t>(self->offset));
        // A signal interrupted pread before it read a byte: look at the cancellable again and
        // retry.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept at once, since later calls may change errno.
            int code = errno;
            g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), g_strerror(code));
            return -1;
        }
        // Nothing more where the file used to go on: it was cut short, and the range ends here.
        if (n == 0) {
            self->remaining = 0;
            return 0;
        }
        self->offset += static_cast<guint64>(n);
        self->remaining -= static_cast<guint64>(n);
        return n;
    }
}

static gboolean zl_file_range_close(GInputStream* stream, GCancellable*, GError**) {
    auto* self = ZL_FILE_RANGE(stream);
    if (self->fd >= 0) close(self->fd);
    // With -1 here, finalize does not close the same number again, when another file may have it.
    self->fd = -1;
    return TRUE;
}

static void zl_file_range_finalize(GObject* object) {
    auto* self = ZL_FILE_RANGE(object);
    if (self->fd >= 0) close(self->fd);
    self->fd = -1;
    G_OBJECT_CLASS(zl_file_range_parent_class)->finalize(object);
}

static void zl_file_range_class_init(ZlFileRangeClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = zl_file_range_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = zl_file_range_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = zl_file_range_close;
}

// GObject zeroes a new instance, and 0 is a real descriptor, so "none" must be set as -1.
static void zl_file_range_init(ZlFileRange* self) { self->fd = -1; }

namespace host {

GInputStream* file_range_stream(fsys::Fd fd, uint64_t first, uint64_t length) {
    auto* stream = ZL_FILE_RANGE(g_object_new(zl_file_range_get_type(), nullptr));
    // The stream owns the descriptor from here: a duplicate keeps Fd's own close harmless.
    stream->fd = fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    stream->offset = first;
    stream->remaining = length;
    return G_INPUT_STREAM(stream);
}

}  // namespace host
