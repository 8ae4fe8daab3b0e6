#include "core/blob_sweep.h"

#include <utility>

namespace qm {

BlobSweep::BlobSweep(BlobStore& store, std::chrono::milliseconds every, std::function<void()> give_back,
                     QObject* parent)
    : QObject(parent), store_(store), give_back_(std::move(give_back)) {
    timer_.setInterval(every);
    connect(&timer_, &QTimer::timeout, this, &BlobSweep::sweep);
}

void BlobSweep::stashed() {
    if (store_.pending_bytes() == 0) return;
    // The timer belongs to the sweep's thread: started there, queued when called from elsewhere.
    QMetaObject::invokeMethod(this, [this] {
        if (!timer_.isActive()) timer_.start();
    });
}

void BlobSweep::sweep() {
    if (store_.expire() > 0) give_back_();
    // Bytes stashed meanwhile from another thread start it again through stashed().
    if (store_.pending_bytes() == 0) timer_.stop();
}

}  // namespace qm
