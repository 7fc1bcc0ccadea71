/*
 * Finds OpenCL devices across the installed platforms and wraps the C calls that use one, turning
 * return codes into error strings or plain bools. Opening a device takes the first one enumerated
 * and makes its context, then its queue. Programs and buffers come from that context, kernels from
 * a built program, and transfers and runs all go through the one queue.
 */
#include "opencl/opencl.h"

#include <vector>

namespace opencl {

namespace {

std::vector<cl_device_id> devices_of(Devices which) {
    cl_uint n = 0;
    // Each list is fetched in two calls, first for the count and then for the entries. A failure
    // here gives an empty list, which callers read as no device.
    if (clGetPlatformIDs(0, nullptr, &n) != CL_SUCCESS || n == 0) return {};
    std::vector<cl_platform_id> platforms(n);
    if (clGetPlatformIDs(n, platforms.data(), nullptr) != CL_SUCCESS) return {};
    const cl_device_type type = which == Devices::gpu ? CL_DEVICE_TYPE_GPU : CL_DEVICE_TYPE_ALL;
    std::vector<cl_device_id> out;
    for (auto p : platforms) {
        cl_uint m = 0;
        // A platform without a device of this type answers with an error, so it is skipped and the
        // search goes on.
        if (clGetDeviceIDs(p, type, 0, nullptr, &m) != CL_SUCCESS || m == 0) continue;
        std::vector<cl_device_id> ids(m);
        if (clGetDeviceIDs(p, type, m, ids.data(), nullptr) != CL_SUCCESS) continue;
        out.insert(out.end(), ids.begin(), ids.end());
    }
    return out;
}

std::string code(const char* what, cl_int rc) { return std::string(what) + " failed (" + std::to_string(rc) + ")"; }

}  // namespace

bool has_device(Devices which) { return !devices_of(which).empty(); }

std::expected<std::shared_ptr<Device>, std::string> Device::open(Devices which) {
    auto ids = devices_of(which);
    if (ids.empty()) return std::unexpected(which == Devices::gpu ? "no OpenCL GPU device" : "no OpenCL device");
    // The constructor is private, so make_shared cannot be used. Owning the object before the
    // handles exist lets an early return below release whatever was already made.
    std::shared_ptr<Device> d(new Device);
    d->device_ = ids.front();
    cl_int rc = CL_SUCCESS;
    d->context_ = clCreateContext(nullptr, 1, &d->device_, nullptr, nullptr, &rc);
    if (!d->context_) return std::unexpected(code("clCreateContext", rc));
    // Properties of 0 make the queue in-order, so a read enqueued after a run sees that run's
    // results.
    d->queue_ = clCreateCommandQueue(d->context_, d->device_, 0, &rc);
    if (!d->queue_) return std::unexpected(code("clCreateCommandQueue", rc));
    return d;
}

Device::~Device() {
    // Either handle may still be null when open() gave up halfway.
    if (queue_) clReleaseCommandQueue(queue_);
    if (context_) clReleaseContext(context_);
}

std::string Device::name() const {
    char buf[256] = {};
    // One byte is held back so the zeroed buffer stays terminated.
    clGetDeviceInfo(device_, CL_DEVICE_NAME, sizeof buf - 1, buf, nullptr);
    return buf;
}

std::expected<Program, std::string> Device::build(const char* source, const char* options) const {
    cl_int rc = CL_SUCCESS;
    Program p(clCreateProgramWithSource(context_, 1, &source, nullptr, &rc));
    if (!p) return std::unexpected(code("clCreateProgramWithSource", rc));
    // Without a callback the build is synchronous, so its log can be fetched right after.
    rc = clBuildProgram(p.get(), 1, &device_, options, nullptr, nullptr);
    if (rc != CL_SUCCESS) {
        std::size_t n = 0;
        clGetProgramBuildInfo(p.get(), device_, CL_PROGRAM_BUILD_LOG, 0, nullptr, &n);
        std::string log(n, '\0');
        clGetProgramBuildInfo(p.get(), device_, CL_PROGRAM_BUILD_LOG, n, log.data(), nullptr);
        return std::unexpected(code("clBuildProgram", rc) + ": " + log);
    }
    return p;
}

std::expected<Kernel, std::string> Device::kernel(const Program& program, const char* name) const {
    cl_int rc = CL_SUCCESS;
    Kernel k(clCreateKernel(program.get(), name, &rc));
    if (!k) return std::unexpected(code("clCreateKernel", rc) + ": " + name);
    return k;
}

std::expected<Buffer, std::string> Device::buffer(std::size_t bytes, const void* host, cl_mem_flags flags) const {
    cl_int rc = CL_SUCCESS;
    if (host) flags |= CL_MEM_COPY_HOST_PTR;
    // OpenCL refuses a buffer of size zero, so an empty request gets one byte.
    Buffer b(clCreateBuffer(context_, flags, bytes ? bytes : 1, const_cast<void*>(host), &rc));
    if (!b) return std::unexpected(code("clCreateBuffer", rc));
    return b;
}

bool Device::write(const Buffer& b, const void* host, std::size_t bytes, std::size_t offset) const {
    // CL_TRUE blocks until the host memory has been read, so the caller may reuse it on return.
    return clEnqueueWriteBuffer(queue_, b.get(), CL_TRUE, offset, bytes, host, 0, nullptr, nullptr) == CL_SUCCESS;
}

bool Device::read(const Buffer& b, void* host, std::size_t bytes, std::size_t offset) const {
    return clEnqueueReadBuffer(queue_, b.get(), CL_TRUE, offset, bytes, host, 0, nullptr, nullptr) == CL_SUCCESS;
}

bool Device::run(const Kernel& k, cl_uint dims, const std::size_t* global, const std::size_t* local) const {
    // True means the run was enqueued, not that it has finished; a blocking read or finish() waits
    // for it.
    return clEnqueueNDRangeKernel(queue_, k.get(), dims, nullptr, global, local, 0, nullptr, nullptr) == CL_SUCCESS;
}

bool Device::finish() const { return clFinish(queue_) == CL_SUCCESS; }

}  // namespace opencl
