"""The settings screen's updates card on the real program against a local HTTPS update server:
"Check now" with the running version served, with a newer release (its notes shown as text and
the install button), with no update information and with the server down (the message as a
toast, the status as it was); the automatic-check box into settings.json and the state, with
"Check now" still working while it is off. Nothing is installed here (test_update.py does that).
"""

import datetime
import json
import os
import re
import unittest

from quillnest_window import wait_until
from real_app import CopiedProgramTestCase
from update_fixture import (RUNNING_VERSION, SigningKey, UpdateServer, point_at_server,
                            release_manifest)

NEW_VERSION = '0.1.7'
# Kept exactly as they came, markup and surrounding white space included.
NOTES = '  Faster search.\n<img src=x onerror=window.pwned=1> <b>Bold</b> claims.\n'
THIS_IS = 'This is Quillnest %s. ' % RUNNING_VERSION
UP_TO_DATE = re.compile(r'^%sIt’s up to date \(checked at (\d{1,2}):(\d\d)(?: [AP]M)?\)\.$'
                        % re.escape(THIS_IS))


class UpdatesCard(CopiedProgramTestCase):
    # update-test.json lies beside the program, in a folder the server's files are not in.
    program_subfolder = 'program'

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.key = SigningKey(os.path.join(cls.folder, 'keys'))

    def prepare_environment(self, environment):
        super().prepare_environment(environment)
        self.server = UpdateServer(environment.root)
        self.addCleanup(self.server.stop)
        point_at_server(os.path.dirname(self.copy), self.server, self.key)

    def setUp(self):
        super().setUp()
        self.unlock()
        self.driver.execute('go({name: "settings"});')
        self.wait_for_screen('settings')

    def serve(self, version, notes=None):
        # The check reads only the manifest; the package is never fetched here.
        manifest = release_manifest(version, self.server.url('quillnest.tar.gz'), 'c2lnbmF0dXJl',
                                    notes=notes)
        self.server.set_routes({'/latest.json': {'body': json.dumps(manifest)}})

    def check_now(self, toast):
        self.driver.execute('document.getElementById("toast").hidden = true;')
        self.button('Check now').click()
        self.wait_toast(toast, timeout=45)
        # The button is enabled again once the whole check has ended.
        self.button('Check now')

    def status(self):
        return self.texts('.update-status')

    def shows_install(self):
        return 'Install and restart' in self.texts('#app button')

    def screenshot_card(self, name):
        self.screenshot_at(name, '.update-status')

    def test_check_now_against_the_server(self):
        self.assertEqual(self.status(), [THIS_IS.rstrip()])

        self.serve(RUNNING_VERSION, notes='Nothing new.')
        self.check_now('Quillnest is up to date.')
        update = self.state()['update']
        self.assertEqual(update['state'], 'up_to_date')
        shown = UP_TO_DATE.match(self.status()[0])
        self.assertIsNotNone(shown, self.status())
        checked = datetime.datetime.fromisoformat(update['checked_at'].replace('Z', '+00:00'))
        checked = checked.astimezone()
        self.assertEqual((int(shown[1]) % 12, int(shown[2])), (checked.hour % 12, checked.minute))
        self.assertEqual((self.texts('.update-notes'), self.shows_install()), ([], False))
        self.screenshot_card('updates-card-up-to-date')

        self.serve(NEW_VERSION, notes=NOTES)
        self.check_now('Quillnest %s is available.' % NEW_VERSION)
        self.assertEqual(self.state()['update'],
                         {'state': 'available', 'version': NEW_VERSION, 'notes': NOTES})
        available = [THIS_IS + 'Version %s is available. Quillnest will close and open again, '
                     'and you’ll unlock it with your master password.' % NEW_VERSION]
        self.assertEqual(self.status(), available)
        self.assertEqual(self.texts('.update-notes'), [NOTES])
        self.assertEqual(self.driver.execute(
            'return [document.querySelector(".update-notes").childElementCount,'
            ' window.pwned === undefined];'), [0, True])
        # Their line breaks show: two lines of notes, though each would fit beside the other.
        self.assertEqual(self.driver.execute(
            'const r = document.createRange();'
            'r.selectNodeContents(document.querySelector(".update-notes"));'
            'return new Set([...r.getClientRects()].map((b) => Math.round(b.top))).size;'), 2)
        self.assertTrue(self.shows_install())
        self.screenshot_card('updates-card-available')

        # A check that fails puts the status back: the update found stays offered.
        self.server.set_routes({})
        self.check_now('127.0.0.1 has no update information right now. Please try again later.')
        self.server.stop()
        self.check_now("Couldn't reach 127.0.0.1. Check your internet connection and try again.")
        self.screenshot_card('updates-card-unreachable')
        self.assertEqual(self.state()['update'],
                         {'state': 'available', 'version': NEW_VERSION, 'notes': NOTES})
        self.assertEqual(self.status(), available)
        self.assertTrue(self.shows_install())
        self.assertEqual(self.server.requests('quillnest.tar.gz'), 0)

    def test_automatic_checks_box(self):
        box = '[...document.querySelectorAll("#app .card label.check input")].find((i) =>' \
              ' i.parentNode.textContent === "Check for updates automatically")'

        def tick(ticked):
            self.driver.execute('document.getElementById("toast").hidden = true;')
            self.driver.execute('%s.click();' % box)
            self.wait_toast('Saved.')
            self.assertEqual(self.state()['auto_update_check'], ticked)
            self.assertEqual(self.settings_json()['auto_update_check'], ticked)
            # The card is drawn again from the state.
            wait_until(lambda: self.driver.execute('return %s.checked;' % box) == ticked,
                       what='the box from the state')

        self.assertTrue(self.driver.execute('return %s.checked;' % box))
        tick(False)
        self.assertEqual(self.server.requests('latest.json'), 0)
        # "Check now" still asks the server.
        self.serve(RUNNING_VERSION)
        self.check_now('Quillnest is up to date.')
        self.assertEqual(self.server.requests('latest.json'), 1)
        tick(True)

if __name__ == '__main__':
    unittest.main()
