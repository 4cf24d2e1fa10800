/* SPDX-FileCopyrightText: 2026 Velto Flashlight Developers */
/* SPDX-License-Identifier: LGPL-2.1-or-later */

/**
 * VeltoFlashlight:
 *
 * The phone's torch as the session's flashlight service keeps it, for a
 * torch button in a shell or a settings page.
 *
 * [property@Velto.Flashlight:on] says whether the torch is lit, and
 * [property@Velto.Flashlight:available] whether a button for it makes sense
 * at all. Both follow the service's signals, and reading them never starts
 * the service and never blocks. [method@Velto.Flashlight.toggle_async]
 * switches the torch, starting the service if need be.
 *
 * ```c
 * static void
 * toggled (GObject *source, GAsyncResult *result, gpointer user_data)
 * {
 *   g_autoptr (GError) error = NULL;
 *
 *   if (!velto_flashlight_toggle_finish (VELTO_FLASHLIGHT (source), result,
 *           &error) && error == NULL)
 *     g_message ("The camera is in use");
 * }
 *
 * VeltoFlashlight *torch = velto_flashlight_new ();
 * g_object_bind_property (torch, "available", button, "visible",
 *     G_BINDING_SYNC_CREATE);
 * g_object_bind_property (torch, "on", button, "active",
 *     G_BINDING_SYNC_CREATE);
 * velto_flashlight_toggle_async (torch, NULL, toggled, NULL);
 * ```
 *
 * All of it happens on the thread-default main context of the thread that
 * made the object.
 */

#include "velto-flashlight.h"

#include "torchled.h"
#include "velto-flashlight-dbus.h"

#define FLASHLIGHT_NAME "com.velto.settings.system.flashlight"
#define FLASHLIGHT_PATH "/com/velto/settings/system/flashlight"
#define FLASHLIGHT_ON_PROPERTY "flashlightOn"

struct _VeltoFlashlight
{
  GObject parent_instance;

  /* Cancelled on dispose: what is still under way then ends without
   * touching the object. */
  GCancellable *cancellable;
  VeltoDBusFlashlight *proxy;
  /* Toggles asked for before the proxy was made. */
  GQueue pending_toggles;
  /* Why no proxy will be made. */
  GError *bus_error;

  gboolean has_led;
  gboolean activatable;
  gboolean running;

  gboolean on;
  gboolean available;
};

enum
{
  PROP_0,
  PROP_ON,
  PROP_AVAILABLE,
  N_PROPS
};

static GParamSpec *properties[N_PROPS];

G_DEFINE_FINAL_TYPE (VeltoFlashlight, velto_flashlight, G_TYPE_OBJECT)

static void
set_on (VeltoFlashlight * self, gboolean on)
{
  on = ! !on;
  if (self->on == on)
    return;
  self->on = on;
  g_object_notify_by_pspec (G_OBJECT (self), properties[PROP_ON]);
}

static void
update_available (VeltoFlashlight * self)
{
  gboolean available = self->has_led && (self->activatable || self->running);

  if (self->available == available)
    return;
  self->available = available;
  g_object_notify_by_pspec (G_OBJECT (self), properties[PROP_AVAILABLE]);
}

/* Once an operation that the object started is cancelled, the object may be
 * gone: its callback returns at once. */
static gboolean
take_cancelled (GError * error)
{
  if (!g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return FALSE;
  g_error_free (error);
  return TRUE;
}

static void
toggled (GObject * proxy, GAsyncResult * result, gpointer user_data)
{
  GTask *task = user_data;
  GError *error = NULL;
  gboolean started;

  if (velto_dbus_flashlight_call_toggle_flashlight_finish (VELTO_DBUS_FLASHLIGHT
          (proxy), &started, result, &error))
    g_task_return_boolean (task, started);
  else
    g_task_return_error (task, error);
  g_object_unref (task);
}

static void
call_toggle (VeltoFlashlight * self, GTask * task)
{
  velto_dbus_flashlight_call_toggle_flashlight (self->proxy,
      g_task_get_cancellable (task), toggled, task);
}

static void
give_up (VeltoFlashlight * self, GError * error)
{
  GTask *task;

  g_warning ("Cannot reach the flashlight service: %s", error->message);
  self->bus_error = error;
  while ((task = g_queue_pop_head (&self->pending_toggles))) {
    g_task_return_error (task, g_error_copy (error));
    g_object_unref (task);
  }
}

/* A proxy tells of a new owner once it has loaded the owner's properties,
 * and forgets them when the owner goes; the service's LED goes out with
 * it. */
static void
name_owner_changed (GObject * proxy, GParamSpec * pspec G_GNUC_UNUSED,
    gpointer user_data)
{
  VeltoFlashlight *self = user_data;
  gchar *owner = g_dbus_proxy_get_name_owner (G_DBUS_PROXY (proxy));

  self->running = owner != NULL;
  g_free (owner);
  set_on (self, self->running
      && velto_dbus_flashlight_get_flashlight_on (self->proxy));
  update_available (self);
}

static void
properties_changed (GDBusProxy * proxy G_GNUC_UNUSED, GVariant * changed,
    const gchar * const *invalidated G_GNUC_UNUSED, gpointer user_data)
{
  VeltoFlashlight *self = user_data;
  gboolean on;

  if (g_variant_lookup (changed, FLASHLIGHT_ON_PROPERTY, "b", &on))
    set_on (self, on);
}

/* The interface's own signal of a change. PropertiesChanged, which this
 * service sends with it, says the same, and the second changes nothing. */
static void
flashlight_on_changed (VeltoDBusFlashlight * proxy G_GNUC_UNUSED, gboolean on,
    gpointer user_data)
{
  set_on (user_data, on);
}

static void
proxy_made (GObject * source G_GNUC_UNUSED, GAsyncResult * result,
    gpointer user_data)
{
  VeltoFlashlight *self = user_data;
  GError *error = NULL;
  VeltoDBusFlashlight *proxy;
  GTask *task;

  proxy = velto_dbus_flashlight_proxy_new_finish (result, &error);
  if (proxy == NULL) {
    if (!take_cancelled (error))
      give_up (self, error);
    return;
  }

  self->proxy = proxy;
  g_signal_connect (proxy, "notify::g-name-owner",
      G_CALLBACK (name_owner_changed), self);
  g_signal_connect (proxy, "g-properties-changed",
      G_CALLBACK (properties_changed), self);
  g_signal_connect (proxy, "flashlight-on-changed",
      G_CALLBACK (flashlight_on_changed), self);
  name_owner_changed (G_OBJECT (proxy), NULL, self);

  while ((task = g_queue_pop_head (&self->pending_toggles)))
    call_toggle (self, task);
}

static void
activatable_names_listed (GObject * source, GAsyncResult * result,
    gpointer user_data)
{
  VeltoFlashlight *self = user_data;
  GError *error = NULL;
  GVariant *reply;
  const gchar **names;

  reply = g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result,
      &error);
  if (reply == NULL) {
    if (!take_cancelled (error)) {
      /* Then only a running service makes the torch available. */
      g_warning ("Cannot list the session's activatable services: %s",
          error->message);
      g_error_free (error);
    }
    return;
  }

  g_variant_get (reply, "(^a&s)", &names);
  self->activatable = g_strv_contains (names, FLASHLIGHT_NAME);
  g_free (names);
  g_variant_unref (reply);
  update_available (self);
}

static void
bus_got (GObject * source G_GNUC_UNUSED, GAsyncResult * result,
    gpointer user_data)
{
  VeltoFlashlight *self = user_data;
  GError *error = NULL;
  GDBusConnection *connection;

  connection = g_bus_get_finish (result, &error);
  if (connection == NULL) {
    if (!take_cancelled (error))
      give_up (self, error);
    return;
  }

  /* Reading never starts the service: the proxy asks for its properties
   * only while it has an owner. A toggle may start it. */
  velto_dbus_flashlight_proxy_new (connection,
      G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START_AT_CONSTRUCTION, FLASHLIGHT_NAME,
      FLASHLIGHT_PATH, self->cancellable, proxy_made, self);
  g_dbus_connection_call (connection, "org.freedesktop.DBus",
      "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames",
      NULL, G_VARIANT_TYPE ("(as)"), G_DBUS_CALL_FLAGS_NONE, -1,
      self->cancellable, activatable_names_listed, self);
  g_object_unref (connection);
}

/* The torch LED as the camera plug-in chooses it; that reads sysfs and
 * udev's database, so never on the caller's thread. */
static void
find_led (GTask * task, gpointer source G_GNUC_UNUSED,
    gpointer task_data G_GNUC_UNUSED, GCancellable * cancellable G_GNUC_UNUSED)
{
  GError *error = NULL;
  TorchLedSet *set = torch_led_set_find (&error);

  if (set == NULL) {
    g_task_return_error (task, error);
    return;
  }
  torch_led_set_free (set);
  g_task_return_boolean (task, TRUE);
}

/* Whether there is a torch is known before what the service says is: a
 * change of "on" tells that "available" is settled too. */
static void
led_found (GObject * source G_GNUC_UNUSED, GAsyncResult * result,
    gpointer user_data)
{
  VeltoFlashlight *self = user_data;
  GError *error = NULL;

  if (!g_task_propagate_boolean (G_TASK (result), &error)) {
    if (take_cancelled (error))
      return;
    g_debug ("No torch: %s", error->message);
    g_error_free (error);
  } else {
    self->has_led = TRUE;
  }
  g_bus_get (G_BUS_TYPE_SESSION, self->cancellable, bus_got, self);
}

static void
velto_flashlight_init (VeltoFlashlight * self)
{
  self->cancellable = g_cancellable_new ();
  g_queue_init (&self->pending_toggles);
}

static void
velto_flashlight_constructed (GObject * object)
{
  VeltoFlashlight *self = VELTO_FLASHLIGHT (object);
  GTask *task;

  G_OBJECT_CLASS (velto_flashlight_parent_class)->constructed (object);

  /* No source object: the task must not keep the object alive. */
  task = g_task_new (NULL, self->cancellable, led_found, self);
  g_task_set_source_tag (task, velto_flashlight_constructed);
  g_task_run_in_thread (task, find_led);
  g_object_unref (task);
}

static void
velto_flashlight_dispose (GObject * object)
{
  VeltoFlashlight *self = VELTO_FLASHLIGHT (object);
  GTask *task;

  g_cancellable_cancel (self->cancellable);
  if (self->proxy != NULL)
    g_signal_handlers_disconnect_by_data (self->proxy, self);
  g_clear_object (&self->proxy);
  /* Only g_object_run_dispose() gets here with toggles waiting, which
   * hold the object. */
  while ((task = g_queue_pop_head (&self->pending_toggles))) {
    g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_CANCELLED,
        "The flashlight object was disposed of");
    g_object_unref (task);
  }

  G_OBJECT_CLASS (velto_flashlight_parent_class)->dispose (object);
}

static void
velto_flashlight_finalize (GObject * object)
{
  VeltoFlashlight *self = VELTO_FLASHLIGHT (object);

  g_clear_object (&self->cancellable);
  g_clear_error (&self->bus_error);

  G_OBJECT_CLASS (velto_flashlight_parent_class)->finalize (object);
}

static void
velto_flashlight_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec)
{
  VeltoFlashlight *self = VELTO_FLASHLIGHT (object);

  switch (prop_id) {
    case PROP_ON:
      g_value_set_boolean (value, self->on);
      break;
    case PROP_AVAILABLE:
      g_value_set_boolean (value, self->available);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
velto_flashlight_class_init (VeltoFlashlightClass * klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  object_class->constructed = velto_flashlight_constructed;
  object_class->dispose = velto_flashlight_dispose;
  object_class->finalize = velto_flashlight_finalize;
  object_class->get_property = velto_flashlight_get_property;

  /**
   * VeltoFlashlight:on: (getter get_on)
   *
   * Whether the torch is lit: the service's `flashlightOn`, and %FALSE
   * while the service is not running.
   */
  properties[PROP_ON] = g_param_spec_boolean ("on", NULL, NULL, FALSE,
      G_PARAM_READABLE | G_PARAM_EXPLICIT_NOTIFY | G_PARAM_STATIC_STRINGS);

  /**
   * VeltoFlashlight:available: (getter get_available)
   *
   * Whether a torch button makes sense: the session bus can start the
   * service or it is running, and this phone has a torch LED, chosen as
   * the camera plug-in chooses it (`TORCH_LED_PATH`, the LEDs that udev
   * rules mark, else the LEDs' names). %FALSE until that is known.
   */
  properties[PROP_AVAILABLE] = g_param_spec_boolean ("available", NULL, NULL,
      FALSE,
      G_PARAM_READABLE | G_PARAM_EXPLICIT_NOTIFY | G_PARAM_STATIC_STRINGS);

  g_object_class_install_properties (object_class, N_PROPS, properties);
}

/**
 * velto_flashlight_new:
 *
 * Makes an object that follows the torch on the session bus. Its
 * properties are %FALSE until it has heard from the bus, which it asks on
 * the calling thread's thread-default main context.
 *
 * Returns: (transfer full): a new #VeltoFlashlight
 */
VeltoFlashlight *
velto_flashlight_new (void)
{
  return g_object_new (VELTO_TYPE_FLASHLIGHT, NULL);
}

/**
 * velto_flashlight_get_on: (get-property on)
 * @self: a #VeltoFlashlight
 *
 * Returns: whether the torch is lit
 */
gboolean
velto_flashlight_get_on (VeltoFlashlight * self)
{
  g_return_val_if_fail (VELTO_IS_FLASHLIGHT (self), FALSE);

  return self->on;
}

/**
 * velto_flashlight_get_available: (get-property available)
 * @self: a #VeltoFlashlight
 *
 * Returns: whether this phone's session has a torch to switch
 */
gboolean
velto_flashlight_get_available (VeltoFlashlight * self)
{
  g_return_val_if_fail (VELTO_IS_FLASHLIGHT (self), FALSE);

  return self->available;
}

/**
 * velto_flashlight_toggle_async:
 * @self: a #VeltoFlashlight
 * @cancellable: (nullable): a #GCancellable, or %NULL
 * @callback: (scope async): called with the service's answer
 * @user_data: (closure): data for @callback
 *
 * Asks the service once to light the torch if it is out, or to put it out
 * if it is lit; the session bus starts the service if it is not running.
 * [property@Velto.Flashlight:on] changes once the torch has. Call
 * velto_flashlight_toggle_finish() in @callback for the answer.
 */
void
velto_flashlight_toggle_async (VeltoFlashlight * self,
    GCancellable * cancellable, GAsyncReadyCallback callback,
    gpointer user_data)
{
  GTask *task;

  g_return_if_fail (VELTO_IS_FLASHLIGHT (self));
  g_return_if_fail (cancellable == NULL || G_IS_CANCELLABLE (cancellable));

  task = g_task_new (self, cancellable, callback, user_data);
  g_task_set_source_tag (task, velto_flashlight_toggle_async);
  if (self->proxy != NULL) {
    call_toggle (self, task);
  } else if (self->bus_error != NULL) {
    g_task_return_error (task, g_error_copy (self->bus_error));
    g_object_unref (task);
  } else {
    g_queue_push_tail (&self->pending_toggles, task);
  }
}

/**
 * velto_flashlight_toggle_finish:
 * @self: a #VeltoFlashlight
 * @result: the #GAsyncResult given to the callback
 * @error: return location for a #GError, or %NULL
 *
 * The service's answer to velto_flashlight_toggle_async(): %FALSE without
 * an error means that it switched nothing, since it may not have the
 * camera (a camera application holds it).
 *
 * Returns: %TRUE if the service switched the torch, %FALSE if it refused
 *   or could not be reached (with @error set)
 */
gboolean
velto_flashlight_toggle_finish (VeltoFlashlight * self, GAsyncResult * result,
    GError ** error)
{
  g_return_val_if_fail (VELTO_IS_FLASHLIGHT (self), FALSE);
  g_return_val_if_fail (g_task_is_valid (result, self), FALSE);
  g_return_val_if_fail (g_async_result_is_tagged (result,
          velto_flashlight_toggle_async), FALSE);

  return g_task_propagate_boolean (G_TASK (result), error);
}
