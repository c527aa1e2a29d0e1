// Preloaded into the ThreadSanitizer runs only (scripts/sanitize tsan).
//
// Debian's Qt is not built with ThreadSanitizer, so the sanitizer cannot see
// the futex-based mutex that guards Qt's queue of posted events. Without it,
// every call that a worker queues for the GUI thread with
// QMetaObject::invokeMethod looks unsynchronised, and the GUI thread's reads of
// the call's captured values are reported as races in our code. This library
// declares that one edge to the sanitizer, as Qt's mutex provides it: queueing
// a call happens before every later event delivery. Nothing else is hidden.
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>

#include <QObject>

namespace {

// One sync object, as Qt's queue is one per receiving thread and the GUI
// thread is the only receiver of queued calls here.
char posted_events;

bool on_event_delivery(void**) {
    __tsan_acquire(&posted_events);
    return false;  // deliver as usual
}

const bool registered =
    QInternal::registerCallback(QInternal::EventNotifyCallback, on_event_delivery);

}  // namespace

// Called by our code (an out-of-line Qt function behind the invokeMethod
// template); the real one is found next in the search order.
bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot,
                                   Qt::ConnectionType type, void* ret) {
    using Real = bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*);
    static const auto real =
        reinterpret_cast<Real>(dlsym(RTLD_NEXT,
                                     "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSl"
                                     "otObjectBaseEN2Qt14ConnectionTypeEPv"));
    if (real == nullptr || !registered) {
        std::fputs("tsan_qt_sync: cannot find Qt's invokeMethodImpl\n", stderr);
        std::abort();
    }
    __tsan_release(&posted_events);
    return real(object, slot, type, ret);
}
