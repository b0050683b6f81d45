// Whether the only GL on this machine is a software one. Mesa lists a software device (llvmpipe)
// beside one device per GPU; a GPU's device names its DRM node. Asking for the devices loads no
// driver and makes no context.
#include "internal.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <string_view>
#include <vector>

namespace nolu::shell {

bool has_extension(char const* extensions, std::string_view name) {
    if (!extensions) return false;
    std::string_view rest(extensions);
    while (!rest.empty()) {
        auto const end = rest.find(' ');
        if (rest.substr(0, end) == name) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

bool is_hardware_device(char const* device_extensions) {
    return has_extension(device_extensions, "EGL_EXT_device_drm")
        && !has_extension(device_extensions, "EGL_MESA_device_software");
}

namespace {

bool find_hardware_device() {
    char const* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    // Without the device list we cannot tell: leave WebKit its default.
    if (!has_extension(client, "EGL_EXT_device_enumeration") && !has_extension(client, "EGL_EXT_device_base"))
        return true;
    auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
    if (!query_devices || !query_string) return true;
    EGLint count = 0;
    if (!query_devices(0, nullptr, &count) || count <= 0) return false;
    std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
    if (!query_devices(count, devices.data(), &count)) return false;
    for (EGLint i = 0; i < count; ++i)
        if (is_hardware_device(query_string(devices[static_cast<std::size_t>(i)], EGL_EXTENSIONS))) return true;
    return false;
}

}

bool only_software_gl() {
    static bool const software = !find_hardware_device();
    return software;
}

bool draws_with_gl_compositing(bool transparent) { return transparent || !only_software_gl(); }

}
