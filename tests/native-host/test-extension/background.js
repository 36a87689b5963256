// The test drives chrome.runtime.sendNativeMessage from this worker; it needs no code of its own.
