// The two button styles of the dialogs.
export const plainButton =
	'rounded-md border border-gray-300 bg-white px-4 py-1.5 text-sm text-gray-700 hover:bg-gray-50';
export const primaryButton = 'rounded-md bg-blue-600 px-4 py-1.5 text-sm text-white hover:bg-blue-700';
export const textButton = 'text-blue-600 underline hover:text-blue-700';
