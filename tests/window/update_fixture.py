"""What the window tests of updates share: a local HTTPS update server (https_server.py of the
updater tests) with a certificate authority made here by openssl, a minisign key made here,
release manifests, and a program folder of its own with update-test.json beside the program,
which points the test program at that server.
"""

import base64
import json
import os
import subprocess

from quillnest_window import DESKTOP, SOURCE_DIR, wait_or_kill

HTTPS_SERVER = os.path.join(SOURCE_DIR, 'tests', 'desktop', 'update', 'https_server.py')
NATIVE_HOST = os.path.join(os.path.dirname(DESKTOP), 'quillnest-native-host')
RUNNING_VERSION = '0.1.5'


def run(*command):
    subprocess.run(command, check=True, timeout=60, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def strip_into(source, target):
    # Without debug information the programs are a few MB: a package the test can move quickly.
    run('strip', '--strip-debug', '-o', target, source)
    os.chmod(target, 0o755)


class UpdateServer:
    """https_server.py with its certificate, answering what `set_routes` gives it."""

    def __init__(self, root):
        self.folder = os.path.join(root, 'server')
        os.makedirs(self.folder)
        path = lambda name: os.path.join(self.folder, name)
        run('openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
            '-nodes', '-keyout', path('ca.key'), '-out', path('ca.pem'), '-days', '2', '-subj',
            '/CN=Quillnest Test CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext',
            'keyUsage=critical,keyCertSign')
        with open(path('server.ext'), 'w') as ext:
            ext.write('subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n'
                      'extendedKeyUsage=serverAuth\n')
        run('openssl', 'req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
            '-nodes', '-keyout', path('server.key'), '-out', path('server.csr'), '-subj',
            '/CN=localhost')
        run('openssl', 'x509', '-req', '-in', path('server.csr'), '-CA', path('ca.pem'), '-CAkey',
            path('ca.key'), '-CAcreateserial', '-out', path('server.pem'), '-days', '2',
            '-extfile', path('server.ext'))
        self.ca = path('ca.pem')
        self.process = subprocess.Popen(['/usr/bin/python3', HTTPS_SERVER, self.folder],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline())

    def url(self, name):
        return 'https://127.0.0.1:%d/%s' % (self.port, name)

    def set_routes(self, routes):
        with open(os.path.join(self.folder, 'routes.json.tmp'), 'w') as f:
            json.dump(routes, f)
        os.replace(os.path.join(self.folder, 'routes.json.tmp'),
                   os.path.join(self.folder, 'routes.json'))

    def requests(self, name):
        try:
            with open(os.path.join(self.folder, 'counts.json')) as f:
                return json.load(f).get('/' + name, 0)
        except (OSError, ValueError):
            return 0

    def stop(self):
        """Ends the server; its port then refuses connections. Safe to call twice."""
        if self.process.stdin.closed:
            return
        self.process.stdin.close()
        wait_or_kill(self.process)
        self.process.stdout.close()


class SigningKey:
    """A minisign key pair made in `folder`, without a password."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.secret = os.path.join(folder, 'key.sec')
        public = os.path.join(folder, 'key.pub')
        run('minisign', '-G', '-W', '-f', '-p', public, '-s', self.secret)
        with open(public, 'rb') as f:
            self.public_key = base64.b64encode(f.read()).decode()

    def sign(self, package, version):
        """The Base64 of the package's .minisig, its trusted comment naming file and version."""
        run('minisign', '-S', '-s', self.secret, '-m', package, '-t',
            'timestamp:1765000000\tfile:%s\tversion:%s' % (os.path.basename(package), version))
        with open(package + '.minisig', 'rb') as f:
            return base64.b64encode(f.read()).decode()


def point_at_server(program_folder, server, key):
    """update-test.json beside the program: the test program's endpoint, key and authority."""
    with open(os.path.join(program_folder, 'update-test.json'), 'w') as f:
        json.dump({'endpoint': server.url('latest.json'), 'public_key': key.public_key,
                   'ca_bundle': server.ca}, f)


def release_manifest(version, url, signature, notes=None):
    """latest.json for a release with a linux-x86_64 package."""
    return {'version': version, 'notes': notes, 'pub_date': '2026-01-05T10:00:00Z',
            'platforms': {'linux-x86_64': {'url': url, 'signature': signature}}}
