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
// Takes all access to one page, or leaves it readable only.
void protect_page(std::uint8_t *page);
void read_only_page(std::uint8_t *page);

// `bytes` of address space that fault on any access, and one page of it made usable; nullptr
// when the system will not reserve that much.
std::uint8_t *reserve_address_space(std::size_t bytes);
void open_page(std::uint8_t *page);
void release_address_space(std::uint8_t *first, std::size_t bytes);

}  // namespace testsupport

#endif  // PALLEMO_TESTS_PAGES_H
