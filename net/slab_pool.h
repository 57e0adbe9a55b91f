#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace tavrino {

// Objects of one size on slabs of pages of their own, not the heap: for what
// the hub makes by the thousand and keeps, or makes and drops by the
// thousand in a storm. From the heap they would leave holes that the
// others fill, and a room gone idle would keep pages it hardly uses. Each
// object costs its size and nothing more; a slab's pages are touched only as
// its objects are first taken. A slab whose last object went back is kept for
// the next ones and goes back to the system later, a few a pass
// (give_back_emptied) or all at once when the hub is quiet (drop_spare):
// thousands freed in one pass, as when the budget closes its largest
// holders, would otherwise stall that pass in the kernel. Objects
// go back on the thread that took them: everything the hub makes lives on
// its thread. Under AddressSanitizer the objects come from the heap, so that
// it sees any use of one after it went back.
class SlabPool {
 public:
  // Objects of object_size bytes, aligned to 8.
  explicit SlabPool(std::size_t object_size);
  // Slabs with live objects belong to what outlived the pool; they are left
  // alone rather than pulled from under it.
  ~SlabPool();
  SlabPool(const SlabPool&) = delete;
  SlabPool& operator=(const SlabPool&) = delete;

  // Room for one object, uninitialised.
  void* take();
  void give(void* object);
  // Gives back up to at_most of the empty slabs kept, all but one.
  void give_back_emptied(std::size_t at_most);
  // The same for every pool of this thread; returns the empty slabs they
  // still keep beyond one each.
  static std::size_t give_back_emptied_everywhere(std::size_t at_most_each);
  // drop_spare for every pool of this thread.
  static void drop_spares_everywhere();
  // Gives back every empty slab kept.
  void drop_spare();
  // Slabs mapped, the empty ones kept included.
  std::size_t slabs() const { return slabs_; }
  // Empty slabs kept beyond the one for the next objects.
  std::size_t emptied() const { return emptied_ > 0 ? emptied_ - 1 : 0; }
  // Objects taken and not given back.
  std::size_t live() const { return live_; }

 private:
  struct Slab;

  // This thread's pools, through next_pool_.
  static SlabPool*& first_pool();

  Slab* new_slab();
  void give_back(Slab* slab);
  void link(Slab* slab);
  void unlink(Slab* slab);

  std::size_t object_size_;
  std::uint32_t per_slab_;
  Slab* with_room_ = nullptr;
  Slab* empty_ = nullptr;  // the empty slabs kept, through next
  std::size_t emptied_ = 0;
  std::size_t slabs_ = 0;
  std::size_t live_ = 0;
  SlabPool* prev_pool_ = nullptr;
  SlabPool* next_pool_ = nullptr;
};

// This thread's pool for objects of type T.
template <typename T>
SlabPool& slab_pool_for() {
  thread_local SlabPool pool(sizeof(T));
  return pool;
}

// A T on this thread's pool for T, owned: for a member that exists only
// while it holds something, which a storm of logins makes and drops by the
// thousand. From the heap, the small objects would leave holes among what
// the users keep there.
template <typename T>
struct SlabDelete {
  void operator()(T* object) const {
    object->~T();
    slab_pool_for<T>().give(object);
  }
};
template <typename T>
using SlabPtr = std::unique_ptr<T, SlabDelete<T>>;
template <typename T, typename... Args>
SlabPtr<T> make_slab(Args&&... args) {
  return SlabPtr<T>(new (slab_pool_for<T>().take()) T(std::forward<Args>(args)...));
}

}  // namespace tavrino
