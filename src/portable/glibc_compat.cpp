// Linked only into the portable server (VELTRIN_PORTABLE), which must start on every glibc from 2.34 on
// (Ubuntu 22.04, RHEL 9 and later) although it is built against Debian 12's 2.36. Two pieces of the
// statically linked GCC runtime would otherwise bind to newer glibc symbols:
//   - libgcc's unwinder looks up the frame tables of the code an exception passes through with
//     _dl_find_object (glibc 2.35);
//   - libstdc++'s std::random_device reads arc4random (glibc 2.36).
// Both are defined here with hidden visibility, so that those references bind to these definitions
// inside the executable and never to glibc's (nor do other libraries of the process see them).

#include <link.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" {

// What libgcc's unwinder did before glibc 2.35 offered the call: walk the loaded objects for the one
// whose loaded segments hold `pc`, and hand back its PT_GNU_EH_FRAME segment (the frame table's index).
// dlfo_link_map is left empty: the unwinder reads only the map bounds and the frame table.
__attribute__((visibility("hidden"))) int _dl_find_object(void* pc, struct dl_find_object* result) noexcept {
    struct Search {
        std::uintptr_t pc;
        dl_find_object* out;
        bool found;
    } search{reinterpret_cast<std::uintptr_t>(pc), result, false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            std::uintptr_t low = UINTPTR_MAX;
            std::uintptr_t high = 0;
            bool holds_pc = false;
            const ElfW(Phdr)* frame_index = nullptr;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type == PT_LOAD) {
                    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                    const std::uintptr_t end = start + segment.p_memsz;
                    low = start < low ? start : low;
                    high = end > high ? end : high;
                    holds_pc = holds_pc || (s->pc >= start && s->pc < end);
                } else if (segment.p_type == PT_GNU_EH_FRAME) {
                    frame_index = &segment;
                }
            }
            if (!holds_pc) return 0;
            s->out->dlfo_flags = 0;
            s->out->dlfo_map_start = reinterpret_cast<void*>(low);
            s->out->dlfo_map_end = reinterpret_cast<void*>(high);
            s->out->dlfo_link_map = nullptr;
            s->out->dlfo_eh_frame = frame_index == nullptr
                                        ? nullptr
                                        : reinterpret_cast<void*>(info->dlpi_addr + frame_index->p_vaddr);
            s->found = true;
            return 1;
        },
        &search);
    return search.found ? 0 : -1;
}

// Kernel randomness, as glibc's own arc4random takes it; like glibc's, it never returns a weak value.
__attribute__((visibility("hidden"))) std::uint32_t arc4random() noexcept {
    std::uint32_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    while (filled < sizeof value) {
        const ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            std::abort();
        }
    }
    return value;
}

}  // extern "C"
