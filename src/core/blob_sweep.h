#pragma once
// The sweep of the blob store: drops what waited too long and hands the
// allocator's freed buffers back after large answers. Its timer runs only
// while bytes wait and once after the last ones left, so an idle program has
// no timer of its own waking it.
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

#include "core/blob_store.h"

namespace qm {

class BlobSweep : public QObject {
public:
    // `give_back`: runs after a sweep that saw bytes come or go.
    BlobSweep(BlobStore& store, std::chrono::milliseconds every, std::function<void()> give_back,
              QObject* parent = nullptr);

    // Call after bytes may have been stashed; from any thread.
    void stashed();
    bool sleeping() const { return !timer_.isActive(); }

private:
    void sweep();

    BlobStore& store_;
    std::function<void()> give_back_;
    QTimer timer_;
};

}  // namespace qm
