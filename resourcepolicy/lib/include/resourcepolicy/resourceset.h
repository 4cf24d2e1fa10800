// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef RESOURCEPOLICY_RESOURCESET_H
#define RESOURCEPOLICY_RESOURCESET_H

#include <QList>
#include <QObject>
#include <QScopedPointer>
#include <QString>

namespace ResourcePolicy {

// The wire protocol carries types 0-31; these are the ones with a name.
enum ResourceType {
    AudioPlaybackType = 0,
    VideoPlaybackType = 1,
    AudioRecorderType = 2,
    VideoRecorderType = 3,
    VibraType = 4,
    LedsType = 5,
    BacklightType = 6,
    SystemButtonType = 7,
    LockButtonType = 8,
    ScaleButtonType = 9,
    SnapButtonType = 10,
    LensCoverType = 11,
    HeadsetButtonsType = 12,
    CameraType = 13,
    NumberOfTypes = 14
};

class ResourceSetPrivate;

/*
 * A set of resources that one application asks the resource policy manager
 * for, as a whole. Requests go out asynchronously and the manager's answers
 * arrive as signals on the set's thread; only initAndConnect() may wait, and
 * only before that thread's event loop runs.
 *
 * The set follows the manager across restarts: it registers as soon as the
 * manager appears, reports a lost grant and an empty availability when the
 * manager leaves, and registers again when it comes back. A manager that
 * fails to start, dies or does not answer is asked again after a while,
 * waiting longer each time it fails. What the manager sends is read only
 * when it has the protocol's signature; anything else is logged and
 * counts as a failure. An always-reply
 * acquire() still unanswered when the manager leaves is answered with
 * resourcesDenied(); a waiting one is dropped, so acquire again once the new
 * manager's availability report arrives.
 *
 * Destroying the set unregisters it without waiting for the manager.
 */
class ResourceSet : public QObject
{
    Q_OBJECT

public:
    // applicationClass: "call", "camera", "player" or "background".
    // alwaysReply: a refused acquire() is answered by resourcesDenied()
    //   instead of waiting until the resources are free.
    // autoRelease: resources taken away by a stronger set are not handed
    //   back by themselves once they are free again.
    ResourceSet(const QString &applicationClass, QObject *parent = nullptr,
                bool alwaysReply = false, bool autoRelease = false);
    ~ResourceSet() override;

    // Takes effect with the next registration; call before initAndConnect().
    void addResource(ResourcePolicy::ResourceType type);

    // Each returns whether the request could be sent: initAndConnect()
    // fails without a session bus, acquire() and release() until the
    // manager has accepted the set's registration.
    //
    // initAndConnect() registers the set, the bus starting the manager if
    // need be. Called on the set's thread before its event loop runs, it
    // returns once the manager has accepted the set and its first
    // availability report has been delivered (resourcesBecameAvailable()
    // emitted from within), or after 2 s at most, or at once when nothing
    // can start the manager; whatever has not come by then follows
    // asynchronously. Meanwhile it blocks the thread and runs nothing else
    // of the caller's (no timer, posted event or bus call of other
    // objects), whatever order the manager answers in, and for a manager
    // that advises by signal only as well. Called while an event loop
    // runs, it does not wait.
    bool initAndConnect();
    bool acquire();
    bool release();

Q_SIGNALS:
    void resourcesBecameAvailable(const QList<ResourcePolicy::ResourceType> &available);
    void resourcesGranted(const QList<ResourcePolicy::ResourceType> &granted);
    void resourcesDenied();
    void lostResources();

private:
    Q_DISABLE_COPY(ResourceSet)
    QScopedPointer<ResourceSetPrivate> d;
    friend class ResourceSetPrivate;
};

} // namespace ResourcePolicy

#endif // RESOURCEPOLICY_RESOURCESET_H
