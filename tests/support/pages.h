// The few page operations the fenced test memory is built on, one implementation per platform.
#ifndef PALLEMO_TESTS_PAGES_H
#define PALLEMO_TESTS_PAGES_H

#include <cstddef>
#include <cstdint>

namespace testsupport {

// `pages` readable and writable pages; aborts when the system refuses, since no test can go on
// without its buffers.
std::uint8_t *map_pages(std::size_t pages);
void unmap_pages(std::uint8_t *first, std::size_t pages);
// Takes all access to one page.
void protect_page(std::uint8_t *page);

}  // namespace testsupport

#endif  // PALLEMO_TESTS_PAGES_H
