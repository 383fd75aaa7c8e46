'''A Secret Service that is there but answers every call with an error, as a locked keyring
or one that has not finished starting does.'''

import dbus

BUS_NAME = 'org.freedesktop.secrets'
MAIN_OBJ = '/org/freedesktop/secrets'
MAIN_IFACE = 'org.freedesktop.Secret.Service'
SYSTEM_BUS = False

REFUSE = ('raise dbus.exceptions.DBusException("the keyring is locked", '
          'name="org.freedesktop.Secret.Error.IsLocked")')


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {'Collections': dbus.Array([], signature='o')})
    mock.AddMethods(MAIN_IFACE, [
        ('OpenSession', 'sv', 'vo', REFUSE),
        ('SearchItems', 'a{ss}', 'aoao', REFUSE),
        ('Unlock', 'ao', 'aoo', REFUSE),
        ('Lock', 'ao', 'aoo', REFUSE),
        ('GetSecrets', 'aoo', 'a{o(oayays)}', REFUSE),
        ('ReadAlias', 's', 'o', REFUSE),
        ('CreateCollection', 'a{sv}s', 'oo', REFUSE),
    ])
