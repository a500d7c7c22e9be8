'''A python-dbusmock template of our own standing in for xdg-desktop-portal's
GlobalShortcuts interface and the host application registry (no portal can
run here, and python-dbusmock ships no template for either).

Parameters (a JSON dictionary):
  create_response  the response code of CreateSession (default 0)
  bind_response    the response code of BindShortcuts (default 0)
  approve          ids the "user" approves (default: every requested one)
  hold_bind        answer BindShortcuts only when AnswerBind is called
  register_error   make Register fail

The interface com.tandrel.quillory.TestPortal on the main object lets a test
press shortcuts, answer a held dialog and read what was asked.
'''

import json

import dbus
import dbus.lowlevel
from gi.repository import GLib

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.GlobalShortcuts'
SYSTEM_BUS = False

REQUEST_IFACE = 'org.freedesktop.portal.Request'
REGISTRY_IFACE = 'org.freedesktop.host.portal.Registry'
TEST_IFACE = 'com.tandrel.quillory.TestPortal'


def emit(mock, path, interface, member, signature, args):
    message = dbus.lowlevel.SignalMessage(path, interface, member)
    message.append(*args, signature=signature)
    mock.connection.send_message(message)


def answer(mock, request, code, results):
    # After the method's reply has gone out, as a portal answers.
    GLib.idle_add(lambda: emit(mock, request, REQUEST_IFACE, 'Response', 'ua{sv}',
                               [dbus.UInt32(code), dbus.Dictionary(results, signature='sv')]) and False)


def create_session(mock, options):
    request = f'/org/freedesktop/portal/desktop/request/mock/{options["handle_token"]}'
    session = f'/org/freedesktop/portal/desktop/session/mock/{options["session_handle_token"]}'
    code = mock.params.get('create_response', 0)
    if code == 0:
        mock.sessions.append(session)
    answer(mock, request, code, {'session_handle': dbus.String(session)} if code == 0 else {})
    return dbus.ObjectPath(request)


def bind_shortcuts(mock, session, shortcuts, parent, options):
    request = f'/org/freedesktop/portal/desktop/request/mock/{options["handle_token"]}'
    asked = [[str(sid), str(props.get('description', '')),
              str(props['preferred_trigger']) if 'preferred_trigger' in props else None]
             for sid, props in shortcuts]
    mock.binds.append({'session': str(session), 'parent': str(parent), 'shortcuts': asked})
    approve = mock.params.get('approve')
    bound = [dbus.Struct((sid, dbus.Dictionary({'description': dbus.String(desc),
                                                'trigger_description': dbus.String(trigger or '')},
                                               signature='sv')), signature=None)
             for sid, desc, trigger in asked if approve is None or sid in approve]
    results = {'shortcuts': dbus.Array(bound, signature='(sa{sv})')}
    if mock.params.get('hold_bind'):
        mock.held.append((request, results))
    else:
        answer(mock, request, mock.params.get('bind_response', 0), results)
    return dbus.ObjectPath(request)


def register(mock, app_id, options):
    if mock.params.get('register_error'):
        raise dbus.exceptions.DBusException('Registration refused', name='org.freedesktop.portal.Error.Failed')
    mock.registered.append(str(app_id))


def press(mock, shortcut_id, activated, other_session):
    session = '/org/freedesktop/portal/desktop/session/mock/someone_else' if other_session else mock.sessions[-1]
    emit(mock, MAIN_OBJ, MAIN_IFACE, 'Activated' if activated else 'Deactivated', 'osta{sv}',
         [dbus.ObjectPath(session), dbus.String(shortcut_id), dbus.UInt64(0), dbus.Dictionary({}, signature='sv')])


def answer_bind(mock, code):
    request, results = mock.held.pop(0)
    answer(mock, request, code, results)


def load(mock, parameters):
    mock.params = parameters
    mock.sessions = []
    mock.binds = []
    mock.held = []
    mock.registered = []
    mock.AddProperty(MAIN_IFACE, 'version', dbus.UInt32(1))
    mock.AddMethod(MAIN_IFACE, 'CreateSession', 'a{sv}', 'o', create_session)
    mock.AddMethod(MAIN_IFACE, 'BindShortcuts', 'oa(sa{sv})sa{sv}', 'o', bind_shortcuts)
    mock.AddMethod(REGISTRY_IFACE, 'Register', 'sa{sv}', '', register)
    mock.AddMethod(TEST_IFACE, 'Press', 'sbb', '', press)
    mock.AddMethod(TEST_IFACE, 'AnswerBind', 'u', '', answer_bind)
    mock.AddMethod(TEST_IFACE, 'State', '', 's',
                   lambda self: json.dumps({'sessions': self.sessions, 'binds': self.binds,
                                            'held': len(self.held), 'registered': self.registered}))
