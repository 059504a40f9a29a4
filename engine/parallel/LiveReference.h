#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace korvat
{

// A reference through which threads other than an object's owner read the object while the owner
// may replace or delete it at any moment: the diagnostic plots reach a running chain's buffer
// tracker and array core this way, and an analysis component can follow a chain's encoder the
// same way.
//
// The owner keeps the reference in a std::shared_ptr (see `make`) and hands out copies of that
// pointer. Before it deletes or replaces the object it points the reference at the new object or
// at nothing (`set`). A reader `hold`s the reference for as long as it reads; the object stays
// whole while held, because `set` waits until every hold of the old object has ended. A copy of
// the pointer keeps the reference itself alive, not the object: after the owner is gone the
// reference holds nothing, and a reader finds out at its next hold. So a reader never reads a
// freed object, whichever thread deletes the owner and whenever.
//
// Threading: hold on any thread, one hold of a reference per thread at a time; readers never
// wait for each other. set on the owner's control threads: it waits for the holds in progress (a
// reader copies what it needs and lets go, so that is a copy's length). It must never be called
// on a real-time thread, nor by a thread that holds the same reference. The audio side of a chain never touches the reference,
// so no reader ever makes it wait.
template <typename T> class LiveReference
{
public:
    // Keeps the referenced object whole while it exists; empty when the reference held nothing.
    class Hold
    {
    public:
        // Holds nothing.
        Hold() = default;

        explicit operator bool() const { return object != nullptr; }
        T* get() const { return object; }
        T* operator->() const { return object; }
        T& operator*() const { return *object; }

    private:
        friend class LiveReference;
        Hold(std::shared_lock<std::shared_mutex> held, T* target)
            : lock(std::move(held)), object(target)
        {
        }
        std::shared_lock<std::shared_mutex> lock;
        T* object = nullptr;
    };

    explicit LiveReference(T* object = nullptr) : target(object) {}
    LiveReference(const LiveReference&) = delete;
    LiveReference& operator=(const LiveReference&) = delete;

    static std::shared_ptr<LiveReference> make(T* object = nullptr)
    {
        return std::make_shared<LiveReference>(object);
    }

    Hold hold() const
    {
        std::shared_lock<std::shared_mutex> lock(mutex);
        T* const object = target;
        return Hold(std::move(lock), object);
    }

    // Points the reference at object (null: nothing) once every hold of the old one has ended.
    void set(T* object)
    {
        std::unique_lock<std::shared_mutex> lock(mutex);
        target = object;
    }

private:
    mutable std::shared_mutex mutex;
    T* target; // guarded by mutex
};

} // namespace korvat
