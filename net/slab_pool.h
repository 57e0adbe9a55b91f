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
// its objects are first taken, and a slab goes back to the system when its
// last object does, except one kept for the next ones (drop_spare). Objects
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
  // Gives back the empty slab kept for reuse.
  void drop_spare();
  // Slabs mapped, the kept one included.
  std::size_t slabs() const { return slabs_; }
  // Objects taken and not given back.
  std::size_t live() const { return live_; }

 private:
  struct Slab;

  Slab* new_slab();
  void give_back(Slab* slab);
  void link(Slab* slab);
  void unlink(Slab* slab);

  std::size_t object_size_;
  std::uint32_t per_slab_;
  Slab* with_room_ = nullptr;
  Slab* spare_ = nullptr;
  std::size_t slabs_ = 0;
  std::size_t live_ = 0;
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
